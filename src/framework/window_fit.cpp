#include "framework/window_fit.h"

#include <algorithm>

namespace qf::framework {

namespace {

// One side: the length shrunk to the span, the start moved into it.
void fit_span(int& start, int& length, int span_start, int span_length) {
  length = std::min(length, span_length);
  start = std::clamp(start, span_start, span_start + span_length - length);
}

}  // namespace

Box fit_within(Box window, Box area) {
  if (area.width <= 0 || area.height <= 0) return window;
  fit_span(window.x, window.width, area.x, area.width);
  fit_span(window.y, window.height, area.y, area.height);
  return window;
}

}  // namespace qf::framework
