// What the `models` tests share: the folder tests/models/prepare.py laid out
// for this run ($KELO_MODELS_DIR, its manifest.json naming every file) and
// the models' reference (tests/oracles/hf_reference.py under the
// interpreter of tests/oracles/pyenv). A missing folder or interpreter is a
// failure with a sentence, never a skip: scripts/setup and the preparing
// test make both.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testkit/oracle.hpp"
#include "testkit/temp_dir.hpp"

namespace real_models {

inline nlohmann::json manifest() {
  const char* dir = std::getenv("KELO_MODELS_DIR");
  if (!dir || !*dir) {
    ADD_FAILURE() << "KELO_MODELS_DIR is not set: run these tests through ctest -L models, whose first test "
                     "downloads and converts the models";
    return nullptr;
  }
  std::ifstream in(std::filesystem::path(dir) / "manifest.json");
  if (!in) {
    ADD_FAILURE() << dir << "/manifest.json is missing: the models were not downloaded and converted (see the "
                  << "ModelsPrepare test's output)";
    return nullptr;
  }
  return nlohmann::json::parse(in);
}

// The reference's answer to one request, or null (with a failure) when it
// did not run.
inline nlohmann::json reference(const nlohmann::json& request) {
  namespace fs = std::filesystem;
  const fs::path py = fs::path(testkit::oracles_dir()) / "pyenv" / "bin" / "python";
  if (!fs::exists(py)) {
    ADD_FAILURE() << py << " is missing: scripts/setup installs the models' reference (transformers)";
    return nullptr;
  }
  testkit::TempDir dir;
  const fs::path in = dir.path() / "request.json", out = dir.path() / "answer.json", err = dir.path() / "err.txt";
  std::ofstream(in) << request.dump();
  const std::string cmd = "'" + py.string() + "' '" + testkit::oracles_dir() + "/hf_reference.py' < '" +
                          in.string() + "' > '" + out.string() + "' 2> '" + err.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream e(err);
    ADD_FAILURE() << "the reference failed: " << std::string(std::istreambuf_iterator<char>(e), {});
    return nullptr;
  }
  std::ifstream a(out);
  return nlohmann::json::parse(a);
}

inline std::vector<float> read_floats(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(raw.size() / 4);
  std::memcpy(out.data(), raw.data(), out.size() * 4);
  return out;
}

}  // namespace real_models
