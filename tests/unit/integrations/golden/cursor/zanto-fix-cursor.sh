#!/usr/bin/env bash
# Run from Terminal.app — quits Cursor, registers the gateway model, relaunches.
set -euo pipefail
BIN="@BIN@"
if [[ ! -x "$BIN" ]]; then
  BIN="$(command -v zanto-ai || true)"
fi
if [[ -z "$BIN" || ! -x "$BIN" ]]; then
  echo "zanto-ai not found — cd to the repo and run: make build-ai" >&2
  exit 1
fi
export ZANTO_AI_KEY="zt_ai_test"
exec "$BIN" plugin fix-cursor --relaunch --base "https://gw.example.com/v1" --model "gpt-4o" --name "Zanto AI Gateway"
