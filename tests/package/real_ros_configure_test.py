#!/usr/bin/env python3
"""Configures the project against a real ROS 2 installation (-DVELMARIN_USE_STANDINS=OFF)
and checks that no target would compile against the project's own copies of
ROS 2 packages: their generated headers and the rosidl runtime shim stay off
every include path, while the installation's packages and the rosidl output of
velmarin_protocol are on it.

No ROS 2 is needed: a small fake prefix provides the CMake packages (rclcpp,
the interface packages, rosidl_default_generators) and the pkg-config files of
Lely that the configuration looks up.

usage: real_ros_configure_test.py <source dir> <scratch dir>
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys

ROS_PACKAGES = ["std_msgs", "builtin_interfaces", "std_srvs", "diagnostic_msgs", "rcl_interfaces"]
LELY_MODULES = ["liblely-coapp", "liblely-io2", "liblely-ev"]


def write(path: pathlib.Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def imported_package(prefix: pathlib.Path, name: str, target: str) -> None:
    include = prefix / "include" / name
    include.mkdir(parents=True, exist_ok=True)
    write(prefix / "share" / name / "cmake" / f"{name}Config.cmake", f"""
if(NOT TARGET {target})
  add_library({target} INTERFACE IMPORTED)
  set_target_properties({target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "{include}")
endif()
set({name}_TARGETS {target})
set({name}_FOUND TRUE)
""")


def fake_prefix(prefix: pathlib.Path) -> None:
    imported_package(prefix, "rclcpp", "rclcpp::rclcpp")
    for package in ROS_PACKAGES:
        imported_package(prefix, package, f"{package}::{package}__rosidl_typesupport_cpp")
    # rosidl: the generated headers of a package land in its build tree.
    write(prefix / "share" / "rosidl_default_generators" / "cmake" /
          "rosidl_default_generatorsConfig.cmake", """
function(rosidl_generate_interfaces target)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/rosidl_generator_cpp)
  file(MAKE_DIRECTORY ${_out}/${PROJECT_NAME})
  add_library(${target}__rosidl_typesupport_cpp INTERFACE)
  target_include_directories(${target}__rosidl_typesupport_cpp INTERFACE ${_out})
endfunction()
function(rosidl_get_typesupport_target var target typesupport)
  set(${var} ${target}__${typesupport} PARENT_SCOPE)
endfunction()
set(rosidl_default_generators_FOUND TRUE)
""")
    for module in LELY_MODULES:
        include = prefix / "include" / module
        include.mkdir(parents=True, exist_ok=True)
        write(prefix / "lib" / "pkgconfig" / f"{module}.pc",
              f"Name: {module}\nDescription: fake\nVersion: 2.3.0\nCflags: -I{include}\nLibs:\n")


def include_paths(build: pathlib.Path) -> dict:
    reply = build / ".cmake" / "api" / "v1" / "reply"
    index = json.loads(next(reply.glob("index-*.json")).read_text())
    codemodel = index["reply"]["codemodel-v2"]["jsonFile"]
    model = json.loads((reply / codemodel).read_text())
    paths = {}
    for target in model["configurations"][0]["targets"]:
        data = json.loads((reply / target["jsonFile"]).read_text())
        found = set()
        for group in data.get("compileGroups", []):
            for include in group.get("includes", []):
                found.add(os.path.realpath(include["path"]))
        paths[data["name"]] = found
    return paths


def main() -> int:
    source = pathlib.Path(sys.argv[1]).resolve()
    scratch = pathlib.Path(sys.argv[2]).resolve()
    shutil.rmtree(scratch, ignore_errors=True)
    prefix = scratch / "prefix"
    build = scratch / "build"
    fake_prefix(prefix)
    write(build / ".cmake" / "api" / "v1" / "query" / "codemodel-v2", "")
    env = dict(os.environ, PKG_CONFIG_PATH=str(prefix / "lib" / "pkgconfig"))
    configure = subprocess.run(
        ["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja",
         "-DVELMARIN_USE_STANDINS=OFF", f"-DCMAKE_PREFIX_PATH={prefix}",
         "-DVELMARIN_BUILD_TESTS=OFF", "-DVELMARIN_BUILD_BENCH=OFF"],
        env=env, capture_output=True, text=True)
    if configure.returncode != 0:
        print(configure.stdout, configure.stderr, sep="\n")
        print("FAIL: the configuration against the fake ROS 2 prefix failed")
        return 1

    ours = [os.path.realpath(p) for p in (
        build / "interfaces" / "include", source / "interfaces" / "runtime")]
    paths = include_paths(build)
    failures = []
    for target, found in sorted(paths.items()):
        for path in found:
            if any(path == o or path.startswith(o + os.sep) for o in ours):
                failures.append(f"{target}: {path}")
    bridge = paths.get("velmarin_bridge", set())
    expected = [os.path.realpath(prefix / "include" / p) for p in ROS_PACKAGES + ["rclcpp"]]
    expected.append(os.path.realpath(build / "interfaces" / "velmarin_protocol" / "rosidl_generator_cpp"))
    for path in expected:
        if path not in bridge:
            failures.append(f"velmarin_bridge lacks {path}")
    if not paths:
        failures.append("no target found")
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"OK: {len(paths)} targets, none with the project's own ROS 2 packages")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
