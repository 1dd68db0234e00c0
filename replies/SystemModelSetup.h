// SystemModelSetup: the "ai" actions that turn the system model on, in the
// three ways this platform has: a model file the person has, a built-in model
// downloaded into the shared store, or a model server they already run.
//
// Actions (each answers once, on the main thread):
// - "system": the setup (below).
// - "useModelFile" {path}: checks that the file opens, starts with the GGUF
//   magic and that llama-server loads it (a failed load answers the server's
//   error with its log's tail), then keeps it as "localModelFile" and clears a
//   server setting. Answers the setup.
// - "chooseModelFile": the platform's file chooser (*.gguf), then as
//   "useModelFile"; a cancelled chooser answers the setup with "cancelled": true.
// - "useServer" {baseURL, model, apiKey?}: refuses an address that may not be
//   used (plain http away from this computer) before anything else; keeps the
//   key in the keyring (an empty apiKey removes it, none leaves it), then the
//   address and model in the settings file. Answers the setup.
// - "serverModels" {baseURL, apiKey?}: the ids of the server's /models (the
//   kept key when no apiKey is given).
// - "installPlan", "installSystem", "pauseSystem", "cancelSystem",
//   "discardSystem": the built-in model's download (SystemModelInstall).
//
// The setup: {"way"?: "server" | "file" | "download", "availability": word,
//  "reason"?: why replies are off and what turns them on, "program": whether a
//  llama-server program was found, "server"?: {"baseURL", "model"},
//  "file"?: path, "download": the install's status}.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/Reply.h"
#include "replies/AppleModel.h"
#include "replies/ServerKeyStore.h"
#include "replies/SystemModelInstall.h"

namespace quorvel::replies {

class SystemModelSetup {
 public:
  // Shows a chooser for a GGUF file; done gets the path, or nothing when the
  // person cancelled.
  using ChooseFile = std::function<void(std::function<void(std::optional<std::string>)> done)>;

  SystemModelSetup(AppleModel& model, SystemModelInstall& install, ServerKeyStore& keys,
                   ChooseFile chooseFile = {});
  // The application's: the shared model, install and keyring; its chooser is
  // set by the window.
  static SystemModelSetup& shared();

  // False when action is none of the above (reply untouched).
  bool handle(const std::string& action, const core::Json& message, core::Reply& reply);
  core::Json setup();

  // Why a file cannot be a model, or nothing when it starts like one.
  static std::optional<std::string> fileProblem(const std::string& path);

  // Called after a way changed (the page asks for the models again).
  std::function<void()> onChange;
  ChooseFile chooseFile;

 private:
  void useModelFile(const std::string& path, core::Reply reply);
  void useServer(const core::Json& message, core::Reply reply);
  void serverModels(const core::Json& message, core::Reply reply);

  AppleModel& model_;
  SystemModelInstall& install_;
  ServerKeyStore& keys_;
};

}  // namespace quorvel::replies
