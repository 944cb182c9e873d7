.PHONY: all build run test bench clean format

all: build

build:
	scripts/bootstrap
	scripts/build

run:
	scripts/run

test:
	scripts/test

bench:
	bench/run

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
