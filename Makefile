.PHONY: all build run test clean format

all: build

build:
	scripts/bootstrap
	scripts/build

run:
	scripts/run

test:
	scripts/test

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
