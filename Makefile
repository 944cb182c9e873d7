.PHONY: all build run test test-agents fuzz bench clean format build-ai serve-ai stop-ai restart-ai

all: build

build:
	scripts/bootstrap
	scripts/build

run:
	scripts/run

test:
	scripts/test

# The gateway alone, for working on it and the portal: build-ai builds the
# binary; serve-ai runs it in the foreground like `make run`, its process ID
# in $(SERVE_PID) (exec keeps the ID from this shell down to the server);
# restart-ai stops that gateway and serves again in this terminal.
SERVE_PID := build/serve-ai.pid

build-ai:
	scripts/bootstrap
	scripts/build zanto-ai

serve-ai:
	@mkdir -p $(dir $(SERVE_PID))
	@echo $$$$ > $(SERVE_PID); exec scripts/run

# Only a process that is still the gateway's `serve` is stopped, never
# whatever took over a stale ID.
stop-ai:
	@pid=$$(cat $(SERVE_PID) 2>/dev/null || true); \
	if [ -n "$$pid" ] && tr '\0' ' ' < /proc/$$pid/cmdline 2>/dev/null | grep -q 'zanto-ai serve '; then \
	  echo "stop-ai: stopping the gateway (pid $$pid)" >&2; \
	  kill -TERM "$$pid"; \
	  for i in $$(seq 1 200); do kill -0 "$$pid" 2>/dev/null || break; sleep 0.1; done; \
	  if kill -0 "$$pid" 2>/dev/null; then echo "stop-ai: pid $$pid still running after 20 s" >&2; exit 1; fi; \
	else \
	  echo "stop-ai: no gateway started by serve-ai is running" >&2; \
	fi; \
	rm -f $(SERVE_PID)

restart-ai: stop-ai
	@$(MAKE) --no-print-directory serve-ai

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
