# Every dependency comes from Debian's packages, installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS context)
find_package(fmt REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(nlohmann_json REQUIRED CONFIG)
find_package(CLI11 REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(LIBIDN REQUIRED IMPORTED_TARGET libidn)
pkg_check_modules(GSSAPI REQUIRED IMPORTED_TARGET krb5-gssapi)
# Debian's krb5-gssapi gives its folder as "-isystem <dir>", which CMake puts among the include
# folders on the first configure and among the options on later ones: every user would compile
# twice. Name the folder once as an include folder (an imported target's are system folders).
if(GSSAPI_CFLAGS_OTHER MATCHES "-isystem;([^;]+)")
  set_target_properties(PkgConfig::GSSAPI PROPERTIES INTERFACE_COMPILE_OPTIONS ""
                                                     INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_MATCH_1}")
endif()
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(CURL REQUIRED)
# libcurl is opened when it is first needed (vantudb/auth/curl_library.cpp): its headers only.
add_library(quarvel_curl_headers INTERFACE)
target_include_directories(quarvel_curl_headers SYSTEM INTERFACE ${CURL_INCLUDE_DIRS})
target_link_libraries(quarvel_curl_headers INTERFACE ${CMAKE_DL_LIBS})
find_program(RE2C_EXECUTABLE re2c REQUIRED)

if(QUARVEL_BUILD_TESTS)
  find_package(GTest REQUIRED CONFIG)
  include(GoogleTest)
endif()
if(QUARVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED CONFIG)
endif()

# Asio is used header-only with our own choices fixed once for every target.
add_library(quarvel_asio INTERFACE)
# The precompiled header of Asio targets holds the driver's transport, whose Asio SSL parts refer
# to OpenSSL from every source that loads it.
target_link_libraries(quarvel_asio INTERFACE Boost::headers Threads::Threads OpenSSL::SSL
                                             OpenSSL::Crypto)
target_compile_definitions(quarvel_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_DISABLE_BOOST_COROUTINE)
