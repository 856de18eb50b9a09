# The front end: `npm ci` once per lock file, `vite build` into the build
# folder (so two build folders never share its output), and
# the built files compressed into a C++ table (the library nolvane_ui_files)
# that the window and the test host serve. The sizes are printed at every
# build of a target that embeds them.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_program(NPM_PROGRAM npm REQUIRED)
find_program(NODE_PROGRAM node REQUIRED)

set(NOLVANE_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(NOLVANE_UI_OUT ${CMAKE_BINARY_DIR}/ui)
file(MAKE_DIRECTORY ${NOLVANE_UI_OUT})

add_custom_command(
  OUTPUT ${NOLVANE_UI_OUT}/npm-ci.stamp
  COMMAND ${NPM_PROGRAM} ci --no-audit --no-fund --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${NOLVANE_UI_OUT}/npm-ci.stamp
  DEPENDS ${NOLVANE_UI_DIR}/package-lock.json ${NOLVANE_UI_DIR}/package.json ${NOLVANE_UI_DIR}/.npmrc
  WORKING_DIRECTORY ${NOLVANE_UI_DIR}
  COMMENT "npm ci in ui/"
  VERBATIM)
add_custom_target(ui_npm DEPENDS ${NOLVANE_UI_OUT}/npm-ci.stamp)

add_executable(nolvane_embed_files ${PROJECT_SOURCE_DIR}/cmake/embed_files.cpp)
target_link_libraries(nolvane_embed_files PRIVATE PkgConfig::BROTLIENC)

file(GLOB_RECURSE NOLVANE_UI_SOURCES CONFIGURE_DEPENDS ${NOLVANE_UI_DIR}/src/*)
# The app's one mark: the page inlines it (BrandMark.svelte) and the launcher
# icons are rendered from it (platform/linux/desktop).
set(NOLVANE_MARK_SVG ${PROJECT_SOURCE_DIR}/platform/linux/desktop/icons/org.nolvane.Nolvane.svg)
set(NOLVANE_UI_TABLE ${NOLVANE_UI_OUT}/embedded_table.cpp)
set(NOLVANE_UI_REPORT ${NOLVANE_UI_OUT}/sizes.txt)
add_custom_command(
  OUTPUT ${NOLVANE_UI_TABLE} ${NOLVANE_UI_REPORT}
  COMMAND ${CMAKE_COMMAND} -E env NOLVANE_DEFAULT_RELAY=${NOLVANE_DEFAULT_RELAY}
          ${NPM_PROGRAM} exec --offline -- vite build --logLevel warn --outDir ${NOLVANE_UI_OUT}/dist --emptyOutDir
  COMMAND nolvane_embed_files ${NOLVANE_UI_OUT}/dist ${NOLVANE_UI_TABLE} ${NOLVANE_UI_REPORT}
  DEPENDS ${NOLVANE_UI_OUT}/npm-ci.stamp nolvane_embed_files ${NOLVANE_UI_SOURCES} ${NOLVANE_MARK_SVG}
          ${NOLVANE_UI_DIR}/index.html ${NOLVANE_UI_DIR}/vite.config.ts ${NOLVANE_UI_DIR}/svelte.config.js
          ${PROJECT_SOURCE_DIR}/app/commands.json
  WORKING_DIRECTORY ${NOLVANE_UI_DIR}
  COMMENT "vite build and the embedded front-end table"
  VERBATIM)

add_library(nolvane_ui_files STATIC ${NOLVANE_UI_TABLE})
target_include_directories(nolvane_ui_files PUBLIC ${PROJECT_SOURCE_DIR})

# Runs on every build of a target that embeds the front end.
add_custom_target(ui_sizes ALL
  COMMAND ${CMAKE_COMMAND} -E cat ${NOLVANE_UI_REPORT}
  DEPENDS ${NOLVANE_UI_REPORT})
add_dependencies(nolvane_ui_files ui_sizes)

add_test(NAME ui_unit COMMAND ${NPM_PROGRAM} exec --offline -- vitest run WORKING_DIRECTORY ${NOLVANE_UI_DIR})
set_tests_properties(ui_unit PROPERTIES FIXTURES_REQUIRED ui_npm_ci)
# Keeps {@html} to Markdown.svelte (eslint.config.js), then the types: tsc
# and svelte-check, so a misspelt command or a wrong argument fails here.
add_test(NAME ui_lint COMMAND ${NPM_PROGRAM} run --silent lint:all WORKING_DIRECTORY ${NOLVANE_UI_DIR})
set_tests_properties(ui_lint PROPERTIES FIXTURES_REQUIRED ui_npm_ci)
add_test(NAME ui_npm_ci COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ui_npm)
set_tests_properties(ui_npm_ci PROPERTIES FIXTURES_SETUP ui_npm_ci)
