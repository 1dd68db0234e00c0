/*
 * Maps a model state to its page word and progress flag, and builds the manifest that pins the
 * Gemma file to one revision and size.
 */
#include "replies/GemmaModel.h"

#include <array>

#include "models/ModelCatalog.h"

namespace quorvel::replies::GemmaModel {

namespace {
// The page's words, in the order of State::Kind.
constexpr std::array<std::string_view, 8> kWords = {
    "paused", "waiting", "downloading", "failed", "unsupported", "absent", "installing", "ready"};
// The last enumerator, ready, has value 7, and 7 + 1 matches the eight words. A kind added after
// it without a word, with this line updated, fails to build; a mere reordering is not noticed.
static_assert(kWords.size() == static_cast<size_t>(State::Kind::ready) + 1);
}  // namespace

std::string_view State::word() const {
  const auto index = static_cast<size_t>(kind_);
  return index < kWords.size() ? kWords[index] : "absent";
}

bool State::hasProgress() const {
  return kind_ == Kind::paused || kind_ == Kind::waiting || kind_ == Kind::downloading ||
         kind_ == Kind::installing;
}

const ostrevo::models::ModelManifest& manifest() {
  // The lambda runs on the first call, once even if threads race for it, and the reference stays
  // valid afterwards. Revision, path and size describe the same file, so they change together.
  static const ostrevo::models::ModelManifest pinned = [] {
    const std::string repository = "litert-community/gemma-4-E4B-it-litert-lm";
    const std::string revision = "71064b01bd5e2bfd9a5f9dd52df86ae4800138c1";
    const std::string path = "gemma-4-E4B-it.litertlm";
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
