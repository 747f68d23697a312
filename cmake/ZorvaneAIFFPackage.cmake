# SPDX-License-Identifier: MIT
# Archives made with CPack: `cpack -G TGZ` in a build folder packs the
# installed tree (its command finds the library beside itself, and the
# pkg-config file its prefix, wherever the archive is unpacked), and
# `cmake --build build --target package_source` the source release. The
# Debian packages are built by scripts/package.sh instead.
set(CPACK_PACKAGE_NAME zorvaneaiff)
set(CPACK_PACKAGE_VENDOR "The ZorvaneAIFF authors")
set(CPACK_PACKAGE_CONTACT "The ZorvaneAIFF authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_RPM_PACKAGE_LICENSE "MIT")
set(CPACK_GENERATOR TGZ)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "zorvaneaiff-${PROJECT_VERSION}")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/dist/" "/demo/" "/out/"
  "/python/build/" "\\\\.egg-info/" "__pycache__/")
include(CPack)
