.PHONY: all build run test fuzz bench clean format

all: build

build:
	scripts/bootstrap
	scripts/build

run:
	scripts/run

test:
	scripts/test

# Each fuzz target for FUZZ_SECONDS (default 300).
fuzz:
	scripts/bootstrap
	scripts/fuzz

bench:
	bench/run

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
