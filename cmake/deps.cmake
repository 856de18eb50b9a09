# Outside libraries, all from Debian packages installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(Boost 1.81.0 EXACT REQUIRED COMPONENTS json url CONFIG)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# SQLCipher 4.6 reports its SQLite version (3.46). It must come before anything that drags in plain libsqlite3.
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher>=3.46)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
# The Secret Service (GNOME Keyring, KWallet) keeps the store key; platform/linux only.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# QR codes of the device link; the SVG is written by us.
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

# Boost.Asio with coroutines; keep its headers out of our headers.
add_library(nolvane_boost INTERFACE)
target_link_libraries(nolvane_boost INTERFACE Boost::headers Boost::json Boost::url Threads::Threads)
target_compile_definitions(nolvane_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
