// libFuzzer target for the command line splitting (ParseCommands,
// src/vornax/commands.cpp): the input is the argument list, one word per
// piece between NUL or newline bytes. The jobs are built, never run; a crash
// or a sanitizer report is the only failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/io.hpp"
#include "vornax/commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    char c = static_cast<char>(data[i]);
    if (c == '\0' || c == '\n') {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (size > 0) words.push_back(std::move(word));

  platform::StringWriter output;
  std::vector<vornax::Command> commands;
  auto jobs = vornax::ParseCommands(words, &output, &commands);
  if (jobs) {
    // One table row per job, and a job for every row.
    if (jobs->size() != commands.size()) __builtin_trap();
    for (const auto& job : *jobs) {
      if (!job) __builtin_trap();
    }
  } else if (jobs.error().message().empty()) {
    __builtin_trap();
  }
  return 0;
}
