#!/usr/bin/python3
"""The release configuration compiles no test hooks.

  release_configuration_test.py SOURCE_DIR TEST_BUILD_DIR

Configures SOURCE_DIR the way a release is configured (QUORVEL_TESTS off, as
scripts/run does, the hooks' switch left to its default) in a temporary
directory and checks that no compile command carries QUORVEL_TEST_HOOKS. The
test build's own commands must carry it for AppleModel.cpp, so the check is
seen to find it where it is. Tests on with the hooks off must not configure.
"""
import json
import os
import subprocess
import sys
import tempfile

source, test_build = sys.argv[1], sys.argv[2]
SWITCH = "QUORVEL_TEST_HOOKS"


def commands(build):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        return json.load(f)


def apple_model(entries):
    # The library's copy (the release-settings test compiles another one).
    found = [e for e in entries if e["file"].endswith("/replies/AppleModel.cpp")
             and "quorvel_replies.dir" in e.get("output", e["command"])]
    assert found, "the replies library's AppleModel.cpp is not compiled"
    return found


assert all(SWITCH in e["command"] for e in apple_model(commands(test_build))), \
    "the test build compiles AppleModel.cpp without " + SWITCH

with tempfile.TemporaryDirectory() as build:
    configure = ["cmake", "-S", source, "-B", build, "-G", "Ninja",
                 "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DQUORVEL_TESTS=OFF", "-DQUORVEL_BENCH=OFF"]
    done = subprocess.run(configure, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    entries = commands(build)
    apple_model(entries)
    leaking = [e["file"] for e in entries if SWITCH in e["command"]]
    assert not leaking, "compiled with %s in a release: %s" % (SWITCH, leaking)

with tempfile.TemporaryDirectory() as build:
    done = subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja",
                           "-DQUORVEL_TESTS=ON", "-DQUORVEL_TEST_HOOKS=OFF"],
                          capture_output=True, text=True)
    assert done.returncode != 0 and SWITCH in done.stderr, done.stdout + done.stderr

print("the release configuration has no test hooks")
