// A test and benchmark tool: llama.cpp's own quantiser, reached through
// the C API of the libraries the oracle package node-llama-cpp ships, turns
// one of our F16/F32 GGUF files into a Q4_K_M, Q6_K, ... file as llama.cpp
// would write it, so the engine is checked and timed on the block mixes
// real files have. The library is opened at run time (dlopen), never linked:
// nothing of it reaches a program of ours.
//
//   llama_quantize IN.gguf OUT.gguf TYPE [THREADS]
//     TYPE: Q4_0 Q4_1 Q5_0 Q5_1 Q8_0 Q2_K Q3_K_M Q4_K_S Q4_K_M Q5_K_M Q6_K
//     the libraries: $KELO_LLAMA_LIB_DIR, else the oracle package's under
//     tests/oracles/node_modules of the source tree this was built from
//
// The same input gives the same bytes: the quantiser is deterministic.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// The quantiser's parameter block, as opaque bytes the library fills in
// (it is returned in memory, through a pointer the caller passes, so a
// larger buffer is safe). Only the first two fields are written here: the
// thread count (int32) and the file type (an int-sized enum).
struct ParamsBuffer {
  alignas(16) unsigned char bytes[512];
};

using DefaultParams = ParamsBuffer (*)();
using Quantize = std::uint32_t (*)(const char*, const char*, const ParamsBuffer*);
using BackendInit = void (*)();

struct FileType {
  std::string_view name;
  std::int32_t code;  // the library's file-type number
};

constexpr FileType kTypes[] = {
    {"Q4_0", 2},    {"Q4_1", 3},    {"Q8_0", 7},    {"Q5_0", 8},    {"Q5_1", 9},    {"Q2_K", 10},
    {"Q3_K_M", 12}, {"Q4_K_S", 14}, {"Q4_K_M", 15}, {"Q5_K_M", 17}, {"Q6_K", 18},
};
// The default file type the library reports, which tells that the two
// fields sit where they are written.
constexpr std::int32_t kDefaultType = 7;  // Q8_0 in the package's version

int fail(const std::string& what) {
  std::fprintf(stderr, "llama_quantize: %s\n", what.c_str());
  return 1;
}

void* open_lib(const std::filesystem::path& dir, const char* name) {
  return dlopen((dir / name).c_str(), RTLD_NOW | RTLD_GLOBAL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: llama_quantize IN.gguf OUT.gguf TYPE [THREADS]");
  const std::string_view type = argv[3];
  const FileType* ft = nullptr;
  for (const FileType& t : kTypes)
    if (t.name == type) ft = &t;
  if (ft == nullptr) return fail("unknown type " + std::string(type));
  const int threads = argc > 4 ? std::atoi(argv[4]) : 4;

  const char* env = std::getenv("KELO_LLAMA_LIB_DIR");
  const std::filesystem::path dir =
      env != nullptr && *env != '\0'
          ? std::filesystem::path(env)
          : std::filesystem::path(KELO_SOURCE_DIR) / "tests/oracles/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64";
  // Dependencies first, by path, so the library's own lookups find them.
  for (const char* dep : {"libggml-base.so", "libggml.v0.4.0.so"})
    if (open_lib(dir, dep) == nullptr) return fail(std::string("cannot open ") + dep + ": " + dlerror());
  void* lib = open_lib(dir, "libllama.v0.4.0.so");
  if (lib == nullptr) return fail(std::string("cannot open libllama: ") + dlerror());
  auto init = reinterpret_cast<BackendInit>(dlsym(lib, "llama_backend_init"));
  auto defaults = reinterpret_cast<DefaultParams>(dlsym(lib, "llama_model_quantize_default_params"));
  auto quantize = reinterpret_cast<Quantize>(dlsym(lib, "llama_model_quantize"));
  if (init == nullptr || defaults == nullptr || quantize == nullptr) return fail("the library lacks the quantiser");
  init();

  ParamsBuffer params = defaults();
  std::int32_t nthread = 0, ftype = 0;
  std::memcpy(&nthread, params.bytes, 4);
  std::memcpy(&ftype, params.bytes + 4, 4);
  if (ftype != kDefaultType || nthread != 0)
    return fail("the parameter block is not laid out as expected (default type " + std::to_string(ftype) + ")");
  nthread = threads;
  std::memcpy(params.bytes, &nthread, 4);
  std::memcpy(params.bytes + 4, &ft->code, 4);
  const std::uint32_t rc = quantize(argv[1], argv[2], &params);
  if (rc != 0) return fail("the quantiser failed (" + std::to_string(rc) + ")");
  return 0;
}
