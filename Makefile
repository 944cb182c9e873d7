.PHONY: all build run test test-agents fuzz bench clean format

all: build

build:
	scripts/bootstrap
	scripts/build

run:
	scripts/run

test:
	scripts/test

# Claude Code and Codex CLI through the gateway; installs about 1 GB from npm,
# so it is run by hand and not by `make test`.
test-agents:
	scripts/test-agents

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
