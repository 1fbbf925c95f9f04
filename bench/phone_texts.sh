#!/usr/bin/env bash
# Texts from a paired phone beside other programs' copies, in two cases.
#
#   bench/phone_texts.sh [RUNS]
# 200 texts from a paired phone over the real phone interface on 127.0.0.1, a text every
# BENCH_SEND_MS (default 100), while another program copies every BENCH_COPY_MS (default 500)
# and the gallery pastes every BENCH_PASTE_MS (default 2000): how many reach the clipboard
# history and Saved, and how long they take to. The program's own parts on the headless desktop
# (the test PhoneTexts of app_tests, paced as asked).
#
#   bench/phone_texts.sh x11 [MINUTES]
# On a desktop of its own (Xvfb and openbox), for MINUTES (default 10): another X client copies
# a new text every BENCH_COPY_MS (default 100) while a phone's text is put on the clipboard
# every BENCH_SEND_MS (default 5000), the monitor watching at its own pace: how many copies and
# texts never reach the history, and how many copies came within 120 ms before a text (the
# test Desktop.DISABLED_NoCopyIsLostBesidePhoneTexts of desktop_clipboard_tests).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUILLFERN_BUILD_DIR:-build}
if [ "${1:-}" = x11 ]; then
  minutes=${2:-10}
  QUILLFERN_BUILD_TARGET=desktop_clipboard_tests scripts/build.sh >/dev/null
  QF_PHONE_TEXTS_RUN_MS=$((minutes * 60000)) QF_PHONE_TEXTS_COPY_MS=${BENCH_COPY_MS:-100} \
  QF_PHONE_TEXTS_SEND_MS=${BENCH_SEND_MS:-5000} \
    bash tests/desktop/private_desktop.sh "$build/tests/desktop/desktop_clipboard_tests" \
      --gtest_also_run_disabled_tests --gtest_filter='Desktop.DISABLED_NoCopyIsLostBesidePhoneTexts' --gtest_brief=1 |
    grep -E '^phone texts on X:|FAILED' || true
  exit 0
fi
runs=${1:-1}
QUILLFERN_BUILD_TARGET=app_tests scripts/build.sh >/dev/null
# The test keeps its home and data in a temp folder of its own.
for _ in $(seq "$runs"); do
  QF_PHONE_TEXTS_COPY_MS=${BENCH_COPY_MS:-500} QF_PHONE_TEXTS_PASTE_MS=${BENCH_PASTE_MS:-2000} \
  QF_PHONE_TEXTS_SEND_MS=${BENCH_SEND_MS:-100} \
    "$build/tests/app/app_tests" --gtest_filter='PhoneTexts.*' --gtest_brief=1 | grep -E '^phone texts:|FAILED' || true
done
