# Third-party packages, all from Debian (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
find_package(yaml-cpp REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(Boost 1.74 REQUIRED)
if(QUARN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUARN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# YAML: the static archive when the system has one, so that the tool, which
# reads no YAML but links the configuration package, can still be linked as a
# static executable. Every package links this one target, so a program never
# carries the library twice.
if(NOT TARGET quarn_yaml)
  find_library(QUARN_YAML_ARCHIVE NAMES libyaml-cpp.a)
  if(QUARN_YAML_ARCHIVE)
    add_library(quarn_yaml STATIC IMPORTED GLOBAL)
    get_target_property(_yaml_inc yaml-cpp INTERFACE_INCLUDE_DIRECTORIES)
    set_target_properties(quarn_yaml PROPERTIES IMPORTED_LOCATION ${QUARN_YAML_ARCHIVE})
    if(_yaml_inc)
      set_target_properties(quarn_yaml PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_yaml_inc}")
    endif()
  else()
    add_library(quarn_yaml INTERFACE IMPORTED GLOBAL)
    set_target_properties(quarn_yaml PROPERTIES INTERFACE_LINK_LIBRARIES yaml-cpp)
  endif()
endif()

# libcrypto for the tool's hashes. A program that sets the target property
# QUARN_STATIC_TOOL (the tool, when it is linked as a static executable) gets
# the static archive; every other program the shared library, so no program
# carries two copies of OpenSSL.
find_library(QUARN_CRYPTO_ARCHIVE NAMES libcrypto.a)
add_library(quarn_crypto INTERFACE)
if(QUARN_CRYPTO_ARCHIVE)
  target_link_libraries(quarn_crypto INTERFACE
    "$<$<BOOL:$<TARGET_PROPERTY:QUARN_STATIC_TOOL>>:${QUARN_CRYPTO_ARCHIVE}>"
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:QUARN_STATIC_TOOL>>>:OpenSSL::Crypto>")
  target_include_directories(quarn_crypto INTERFACE ${OPENSSL_INCLUDE_DIR})
else()
  target_link_libraries(quarn_crypto INTERFACE OpenSSL::Crypto)
endif()

# RE2: the static archive when the system has one, for the same reason as YAML
# (the tool starts once per container start and is linked statically).
if(NOT TARGET quarn_re2)
  find_library(QUARN_RE2_ARCHIVE NAMES libre2.a)
  if(QUARN_RE2_ARCHIVE)
    # The archive names the C++ runtime right after itself. Otherwise the
    # linker looks for its runtime symbols (string members the archive does
    # not instantiate) in the archives that follow, and any object there
    # that instantiates one is pulled in with all it references: in the
    # static tool that was the volume record, the daemon's configuration and
    # the YAML reader with the C++ streams and locales.
    add_library(quarn_re2 STATIC IMPORTED GLOBAL)
    set_target_properties(quarn_re2 PROPERTIES
      IMPORTED_LOCATION ${QUARN_RE2_ARCHIVE}
      INTERFACE_INCLUDE_DIRECTORIES "${RE2_INCLUDE_DIRS}"
      INTERFACE_LINK_LIBRARIES "Threads::Threads;stdc++")
  else()
    add_library(quarn_re2 INTERFACE IMPORTED GLOBAL)
    set_target_properties(quarn_re2 PROPERTIES INTERFACE_LINK_LIBRARIES PkgConfig::RE2)
  endif()
endif()
