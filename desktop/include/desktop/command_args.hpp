// The one reader of a command's JSON arguments. Each read names a key and a
// type; the first member that is missing (where required) or of another JSON
// type answers the call with InvalidArgs, its detail the key, and every later
// read returns an empty value. A handler reads all its arguments on the
// delivering thread, checks ok(), and only then takes states or spawns.
//
// Secrets (passwords, phrases, PINs, secret texts) are moved into a wiping
// container and their copy in the parsed arguments is wiped and emptied, so
// no task that shares the arguments carries them.
//
// Thread safety: belongs to one handler call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/ipc.hpp"
#include "kelo/zeroizing.hpp"

namespace desktop {

class App;

// A channel the page passed as {"channel": "<uuid>"}: each message goes to the calling window as the
// event "ipc://channel/<uuid>". A send that fails is dropped; it never fails the command. An empty channel
// (default-made) sends nothing.
class IpcChannel {
 public:
  IpcChannel() = default;
  IpcChannel(App& app, std::string window_label, std::string id)
      : app_(&app), window_(std::move(window_label)), id_(std::move(id)) {}
  // `json_text` is one JSON value.
  void send(std::string_view json_text) const;
  const std::string& id() const { return id_; }
  std::string event_name() const { return "ipc://channel/" + id_; }

 private:
  App* app_ = nullptr;
  std::string window_;
  std::string id_;
};

class ArgReader {
 public:
  explicit ArgReader(Invocation& inv) : inv_(inv) {}

  // A string.
  std::string text(std::string_view key);
  // A string, or none when absent or null.
  std::optional<std::string> optional_text(std::string_view key);
  bool boolean(std::string_view key);
  // An array of strings.
  std::vector<std::string> text_list(std::string_view key);
  // Any JSON value; null when absent (the caller checks its own shape).
  const nlohmann::json* optional_value(std::string_view key);
  // A required member of any JSON type.
  const nlohmann::json& value(std::string_view key);
  // A string moved into a wiping container; the member is wiped.
  kelo::SecretString secret(std::string_view key);
  // The same, or none when absent or null.
  std::optional<kelo::SecretString> optional_secret(std::string_view key);

  // An IPC channel, {"channel": "<uuid>"} with a hyphenated UUID, tied to the calling window.
  IpcChannel channel(std::string_view key);

  // Refuses the call for `key` (a value that has the right type but does
  // not read), unless it was refused already.
  void refuse(std::string_view key);
  // True while every read succeeded; false once the call was answered.
  bool ok() const { return ok_; }

 private:
  nlohmann::json* member(std::string_view key);
  Invocation& inv_;
  bool ok_ = true;
};

}  // namespace desktop
