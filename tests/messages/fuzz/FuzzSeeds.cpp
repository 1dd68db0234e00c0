// Writes the seed corpora of the fuzz targets from the fixture builders, so
// that no binary sample is kept in the tree. Usage: fuzz_seeds DIR
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/fixtures/ArchiveFixtures.h"
#include "tests/fixtures/TypedStreamFixtures.h"

namespace fs = std::filesystem;
using namespace quorvel::fixtures;

namespace {

// Deletes the folder before filling it, so a shorter seed list leaves no old seeds behind. Files
// are numbered by position, from seed-0.
void writeAll(const fs::path& dir, const std::vector<std::string>& seeds) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(dir / ("seed-" + std::to_string(i)), std::ios::binary);
    out.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
  }
}

// Covers short, long and non-ASCII text and different length forms; 300 characters are more than a
// single byte can count. The last two seeds are raw strings that bypass the builder.
std::vector<std::string> bodySeeds() {
  return {attributedBody("Hello"),
          attributedBody(std::string(300, 'x')),
          attributedBody("caf\xC3\xA9 \xF0\x9F\x91\x8D", {true, LengthForm::shortest}),
          attributedBody("wide", {false, LengthForm::wide32}),
          std::string("NSString+\x81\x05"),
          std::string("\xEF\xBF\xBC  text \n")};
}

std::vector<std::string> archiveSeeds() {
  std::vector<std::string> seeds;
  LinkPayloadSpec full;
  full.url = "https://example.com/a";
  full.originalURL = "https://example.com/b";
  full.title = "Title";
  full.summary = "Summary";
  full.siteName = "Site";
  full.imageIndex = 0;
  full.imageColor = {{0.1, 0.5, 0.9}};
  full.iconIndex = 1;
  full.video = true;
  seeds.push_back(linkPayload(full));
  // The same spec goes out twice and differs only in this flag, so both containers carry equal
  // content.
  full.xml = true;
  seeds.push_back(linkPayload(full));
  LinkPayloadSpec relative;
  relative.baseURL = "https://example.com/x/y";
  relative.url = "../z";
  seeds.push_back(linkPayload(relative));

  KeyedArchiveBuilder a;
  // The id is reserved before the object exists, so that its "image" field can refer to the object
  // itself and form a cycle.
  const Uid cycle = a.reserve();
  a.setObject(cycle, {"QVThing", "NSObject"},
              {{"image", cycle},
               {"title", a.array({a.string("s"), a.integer(1), a.real(0.5), a.boolean(true),
                                  a.date(1.0), a.dataObject("d"), a.mutableString("m")})},
               {"summary", a.dictionary({a.string("k")}, {a.url("https://example.com")})},
               {"icon", a.object({"NSValue", "NSObject"}, {})}});
  seeds.push_back(a.archive(cycle));
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_seeds DIR\n";
    return 2;
  }
  const fs::path root = argv[1];
  writeAll(root / "attributed-body-seeds", bodySeeds());
  writeAll(root / "keyed-archive-seeds", archiveSeeds());
  // These folders are emptied as well, so anything an earlier run left in them, including
  // artifacts, is lost.
  for (const char* work :
       {"attributed-body-work", "keyed-archive-work", "archive-shapes-work", "artifacts"}) {
    fs::remove_all(root / work);
    fs::create_directories(root / work);
  }
  return 0;
}
