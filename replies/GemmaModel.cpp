/*
 * Gives each model state its word, tells which states have a progress, and builds the manifest
 * that the controller's default options copy.
 */
#include "replies/GemmaModel.h"

#include "models/ModelCatalog.h"

namespace quorvel::replies::GemmaModel {

std::string_view State::word() const {
  switch (kind_) {
    case Kind::paused:
      return "paused";
    case Kind::waiting:
      return "waiting";
    case Kind::downloading:
      return "downloading";
    case Kind::failed:
      return "failed";
    case Kind::unsupported:
      return "unsupported";
    case Kind::absent:
      return "absent";
    case Kind::installing:
      return "installing";
    case Kind::ready:
      return "ready";
  }
  // Reached only if kind_ holds no listed value. The switch has no default, so a compiler can warn
  // when a new kind is left out.
  return "absent";
}

bool State::hasProgress() const {
  // installing belongs here although it stores 0, because progress() reports 1.0 for it.
  return kind_ == Kind::paused || kind_ == Kind::waiting || kind_ == Kind::downloading ||
         kind_ == Kind::installing;
}

const ostrevo::models::ModelManifest& manifest() {
  static const ostrevo::models::ModelManifest pinned = [] {
    const std::string repository = "litert-community/gemma-4-E4B-it-litert-lm";
    const std::string revision = "71064b01bd5e2bfd9a5f9dd52df86ae4800138c1";
    const std::string path = "gemma-4-E4B-it.litertlm";
    // The address names a revision, not a branch, so the fixed size below stays matched to the
    // file.
    std::string url = "https://" + std::string(ostrevo::models::LanguageModels::hubHost()) + "/" +
                      repository + "/resolve/" + revision + "/" + path;
    return ostrevo::models::ModelManifest(
        repository, revision,
        {ostrevo::models::ModelFile(
            path, 3659530240, "0b2a8980ce155fd97673d8e820b4d29d9c7d99b8fa6806f425d969b145bd52e0",
            std::move(url))});
  }();
  return pinned;
}

}  // namespace quorvel::replies::GemmaModel
