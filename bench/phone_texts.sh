#!/usr/bin/env bash
# 200 texts from a paired phone over the real phone interface on 127.0.0.1, a text every
# BENCH_SEND_MS (default 100), while another program copies every BENCH_COPY_MS (default 500)
# and the gallery pastes every BENCH_PASTE_MS (default 2000): how many reach the clipboard
# history and Saved, and how long they take to. The program's own parts on the headless desktop
# (the test PhoneTexts of app_tests, paced as asked).
#   bench/phone_texts.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUILLFERN_BUILD_DIR:-build}
runs=${1:-1}
QUILLFERN_BUILD_TARGET=app_tests scripts/build.sh >/dev/null
# The test keeps its home and data in a temp folder of its own.
for _ in $(seq "$runs"); do
  QF_PHONE_TEXTS_COPY_MS=${BENCH_COPY_MS:-500} QF_PHONE_TEXTS_PASTE_MS=${BENCH_PASTE_MS:-2000} \
  QF_PHONE_TEXTS_SEND_MS=${BENCH_SEND_MS:-100} \
    "$build/tests/app/app_tests" --gtest_filter='PhoneTexts.*' --gtest_brief=1 | grep -E '^phone texts:|FAILED' || true
done
