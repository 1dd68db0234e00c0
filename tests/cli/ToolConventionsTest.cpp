// The three command-line tools follow the same conventions, checked on the
// real programs: GNU-style options anywhere and "--" to end them, --help and
// --version (and -h, -V), one-line usage errors with a pointer to --help,
// and the same sysexits status for the same mistake. Also their bash
// completions, run in a real bash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/agent/AgentTestSupport.h"

namespace {

using quorvel::agent::testing::ProcessResult;
using quorvel::agent::testing::runProcess;
using quorvel::agent::testing::TempDir;
namespace fs = std::filesystem;

const std::string kHelpers = QUORVEL_BUNDLE_DIR "/Helpers/";
const std::vector<std::string> kTools = {"quorvel", "quorvel-messages", "ostrevo-models"};

std::string bundleVersion() {
  std::ifstream in(QUORVEL_BUNDLE_DIR "/Resources/info.json");
  return nlohmann::json::parse(in).at("bundleVersion");
}

std::string tryHelp(const std::string& tool) {
  return "Try '" + tool + " --help' for more information.\n";
}

class ToolConventions : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() + "/run");
    ::chmod((tmp.path() + "/run").c_str(), 0700);
  }
  // No app runs for this test: its own, empty, runtime and data folders.
  std::vector<std::string> env() const {
    return {"HOME=" + tmp.path(), "XDG_DATA_HOME=" + tmp.path() + "/data",
            "XDG_RUNTIME_DIR=" + tmp.path() + "/run", "XDG_STATE_HOME=" + tmp.path() + "/state"};
  }
  ProcessResult run(const std::string& tool, std::vector<std::string> args) {
    args.insert(args.begin(), kHelpers + tool);
    return runProcess(args, env());
  }
  TempDir tmp;
};

TEST_F(ToolConventions, HelpVersionAndUnknownOptionsAreTheSameEverywhere) {
  const std::string version = bundleVersion();
  for (const auto& tool : kTools) {
    SCOPED_TRACE(tool);
    const ProcessResult help = run(tool, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: " + tool + " [OPTION]...", 0), 0u) << help.out;
    // Every help names its options and the statuses it exits with.
    for (const char* part : {"\n  -h, --help ", "\n  -V, --version ", "\nExit status:\n",
                             "\n  0    ", "\n  64   bad usage"})
      EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
    EXPECT_EQ(run(tool, {"-h"}).out, help.out);

    const struct {
      std::vector<std::string> args;
      int status;
      std::string out, err;
    } cases[] = {
        {{"--version"}, 0, tool + " " + version + "\n", ""},
        {{"-V"}, 0, tool + " " + version + "\n", ""},
        {{"--bogus"}, 64, "", tool + ": unknown option --bogus\n" + tryHelp(tool)},
        {{"--bogus=3"}, 64, "", tool + ": unknown option --bogus\n" + tryHelp(tool)},
        {{"-Z"}, 64, "", tool + ": unknown option -Z\n" + tryHelp(tool)},
        {{"--help=yes"}, 64, "", tool + ": option --help takes no value\n" + tryHelp(tool)},
        {{}, 64, "", ""},  // nothing to do: a usage error, the message is the tool's own
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
      const ProcessResult r = run(tool, c.args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.out, c.out);
      if (!c.err.empty()) EXPECT_EQ(r.err, c.err);
      if (c.status == 64) EXPECT_TRUE(r.err.ends_with(tryHelp(tool))) << r.err;
    }
  }
}

TEST_F(ToolConventions, TheSameMistakeExitsWithTheSameStatus) {
  const std::string missing = tmp.path() + "/missing";
  const std::string model = tmp.path() + "/model.gguf";
  std::ofstream(model) << "GGUF";
  const std::string root = tmp.path() + "/store";
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of stderr that says what went wrong
  };
  const Case cases[] = {
      // Options after the operands work; "--" ends them.
      {"quorvel", {"status", "--version"}, 0, ""},
      {"quorvel-messages", {"chats", missing, "--version"}, 0, ""},
      {"ostrevo-models", {"list", "--root", root, "--version"}, 0, ""},
      {"quorvel", {"--", "--version"}, 69, "isn’t running"},
      {"quorvel-messages", {"chats", "--", "--version"}, 66, "--version"},
      {"ostrevo-models",
       {"--root", root, "catalog", "--", "--version"},
       66,
       "cannot read catalog --version"},
      // An option without its value.
      {"quorvel", {"status", "-o"}, 64, "option -o needs a FILE"},
      {"quorvel-messages", {"messages", missing, "x", "--limit"}, 64, "option --limit needs a N"},
      {"ostrevo-models", {"list", "--root"}, 64, "option --root needs a DIR"},
      // Too many operands.
      {"quorvel", {"status", "[]", "extra"}, 64, "unexpected argument extra"},
      {"quorvel-messages", {"chats", missing, "extra"}, 64, "chats takes one database"},
      {"ostrevo-models", {"--root", root, "gc", "extra"}, 64, "gc takes no arguments"},
      // No input: what was named does not exist.
      {"quorvel-messages", {"chats", missing}, 66, missing},
      {"ostrevo-models", {"--root", root, "install", missing}, 66, "cannot read manifest"},
      {"ostrevo-models", {"--root", root, "serve", missing, "--server", missing}, 66, missing},
      // Cannot create: nothing can be made in /proc, not even by root.
      {"ostrevo-models", {"--root", "/proc/ostrevo-models-store", "uses", "com.example.a"}, 73,
       "cannot create"},
      // Unavailable: no app, no server program.
      {"quorvel", {"status"}, 69, "Quorvel isn’t running"},
      {"ostrevo-models",
       {"--root", root, "serve", model, "--server", missing},
       69,
       "server is missing"},
  };
  for (const auto& c : cases) {
    std::string what = c.tool;
    for (const auto& a : c.args) what += " " + a;
    SCOPED_TRACE(what);
    const ProcessResult r = run(c.tool, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.status != 0) EXPECT_EQ(r.out, "");
  }
}

TEST_F(ToolConventions, ADatabaseThatMayNotBeReadExitsWithNoPermission) {
  // Readable by its owner only, in a folder anyone may pass through.
  ::chmod(tmp.path().c_str(), 0711);
  const std::string db = tmp.path() + "/chat.db";
  std::ofstream(db) << "not for everyone";
  ::chmod(db.c_str(), 0600);
  std::vector<std::string> args{kHelpers + "quorvel-messages", "chats", db};
  if (::getuid() == 0) {
    // Root reads everything: run it as nobody instead.
    args.insert(args.begin(),
                {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  } else {
    ::chmod(db.c_str(), 0);
  }
  const ProcessResult r = runProcess(args, env());
  EXPECT_EQ(r.status, 77) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quorvel-messages: noAccess: " + db + " (missing or not readable)\n");
}

// What bash offers after the words typed so far (the last may be partial).
std::vector<std::string> complete(const std::string& tool, const std::vector<std::string>& words,
                                  const std::vector<std::string>& env) {
  std::string script = "source " QUORVEL_SOURCE_DIR "/";
  script += tool == "quorvel"            ? "cli/quorvel.bash"
            : tool == "quorvel-messages" ? "messages/tools/quorvel-messages.bash"
                                         : "models/tools/ostrevo-models.bash";
  script += "; COMP_WORDS=(" + kHelpers + tool;
  for (const auto& w : words) script += " '" + w + "'";
  script += "); COMP_CWORD=" + std::to_string(words.size()) + "; ";
  script += "complete -p " + tool + " >/dev/null || exit 3; ";
  script += "$(complete -p " + tool + " | sed -n 's/.*-F \\([^ ]*\\).*/\\1/p'); ";
  script += "printf '%s\\n' \"${COMPREPLY[@]}\"";
  const ProcessResult r = runProcess({"/bin/bash", "--norc", "-c", script}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> offered;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) offered.push_back(line);
  std::sort(offered.begin(), offered.end());
  return offered;
}

TEST_F(ToolConventions, BashCompletesCommandsMethodsAndOptions) {
  using V = std::vector<std::string>;
  const struct {
    std::string tool;
    V words, offered;
  } cases[] = {
      {"ostrevo-models", {"in"}, {"in-use", "install", "installed"}},
      {"ostrevo-models", {"--root", "/", "s"}, {"serve", "stop"}},
      {"ostrevo-models", {"install", "--builtin", "gemma-4-e"}, {"gemma-4-e4b"}},
      {"ostrevo-models", {"list", "--j"}, {"--json"}},
      {"quorvel-messages", {"m"}, {"messages"}},
      {"quorvel-messages", {"messages", "db", "x", "--l"}, {"--limit"}},
      {"quorvel-messages", {"chats", "db", ""}, {}},
      // No app running: the methods every page has.
      {"quorvel", {"s"}, {"status"}},
      {"quorvel", {"-o", "x.png", "c"}, {"chats"}},
      {"quorvel", {"--v"}, {"--version"}},
      {"quorvel", {"status", ""}, {}},
  };
  for (const auto& c : cases) {
    std::string what = c.tool;
    for (const auto& w : c.words) what += " " + w;
    SCOPED_TRACE(what);
    EXPECT_EQ(complete(c.tool, c.words, env()), c.offered);
  }
}

}  // namespace
