#pragma once
// One fuzz target: the libFuzzer entry point plus the seeds it starts from. The seeds are made
// in code (small, valid inputs of each format), so no binary corpus is kept in the tree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

// Valid inputs the mutations start from.
std::vector<std::string> fuzz_seeds();
