#!/usr/bin/env python3
"""Checks the Flatpak manifest as far as it can be without the runtime: it
parses, names the application's id and command, builds without the
self-updater, pins every source by checksum or commit, and the page's npm
packages (fetched from the lockfile) all carry integrity hashes."""
import json
import re
import sys

import yaml

manifest_path, lockfile_path, app_id = sys.argv[1:4]
problems = []

with open(manifest_path, encoding="utf-8") as f:
    manifest = yaml.safe_load(f)

if manifest.get("app-id") != app_id:
    problems.append(f"app-id is {manifest.get('app-id')!r}, not {app_id!r}")
if manifest.get("runtime") != "org.gnome.Platform" or manifest.get("sdk") != "org.gnome.Sdk":
    problems.append("not on the GNOME runtime and SDK")
if manifest.get("command") != "quorvel-app":
    problems.append(f"command is {manifest.get('command')!r}")
finish = manifest.get("finish-args", [])
for wide in ("--filesystem=host", "--filesystem=home", "--device=all"):
    if wide in finish:
        problems.append(f"{wide} opens the whole sandbox")

modules = manifest.get("modules", [])
names = [m.get("name") for m in modules if isinstance(m, dict)]
for wanted in ("nlohmann-json", "libplist", "evolution-data-server", "llama-server", "quorvel"):
    if wanted not in names:
        problems.append(f"no module {wanted}")
if names and names[-1] != "quorvel":
    problems.append("the application is not the last module")

sha256 = re.compile(r"^[0-9a-f]{64}$")
commit = re.compile(r"^[0-9a-f]{40}$")
for module in modules:
    name = module.get("name", "?")
    sources = module.get("sources", [])
    if not sources:
        problems.append(f"{name}: no sources")
    for source in sources:
        if isinstance(source, str):
            # Generated before the build; only the npm sources come that way.
            if source != "generated-sources.json" or name != "quorvel":
                problems.append(f"{name}: unexpected source file {source}")
            continue
        kind = source.get("type")
        if kind in ("archive", "file"):
            if not source.get("url", "").startswith("https://"):
                problems.append(f"{name}: {kind} source not over https")
            if not sha256.match(source.get("sha256", "")):
                problems.append(f"{name}: {kind} source without a sha256")
        elif kind == "git":
            if not commit.match(source.get("commit", "")):
                problems.append(f"{name}: git source not pinned to a commit")
        elif kind == "dir":
            if name != "quorvel":
                problems.append(f"{name}: only the application builds from the work tree")
        else:
            problems.append(f"{name}: source type {kind!r} is not checked")

quorvel = next((m for m in modules if m.get("name") == "quorvel"), {})
opts = quorvel.get("config-opts", [])
if "-DQUORVEL_SELF_UPDATE=OFF" not in opts:
    problems.append("quorvel: the self-updater is not compiled out")
if quorvel.get("build-options", {}).get("env", {}).get("npm_config_offline") != "true":
    problems.append("quorvel: npm may go online")

with open(lockfile_path, encoding="utf-8") as f:
    lock = json.load(f)
for path, package in lock.get("packages", {}).items():
    if not path or package.get("link"):
        continue
    # Without "resolved" the generator fetches from the default registry.
    if "resolved" in package and not package["resolved"].startswith("https://"):
        problems.append(f"npm {path}: not fetched over https")
    if not package.get("integrity", "").startswith("sha512-"):
        problems.append(f"npm {path}: no sha512 integrity")

for problem in problems:
    print(problem)
print(f"{len(modules)} modules, {len(lock.get('packages', {})) - 1} npm packages checked")
sys.exit(1 if problems else 0)
