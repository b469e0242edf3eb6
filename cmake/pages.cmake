# The UI files compiled into the program. agent_embed_pages(TARGET) adds to TARGET a generated
# source holding the four files as brotli streams with their script digests. The main page's npm
# project in ui/ is installed (npm ci, only when needed) and built first.
find_program(AGENT_NODE node REQUIRED)

function(agent_embed_pages target)
  set(ui ${PROJECT_SOURCE_DIR}/ui)
  set(out ${CMAKE_BINARY_DIR}/generated/pages_data.cpp)
  find_program(AGENT_NPM npm REQUIRED)
  set(index ${ui}/dist/index.html)
  set(js ${ui}/dist/assets/main-DEMLqOGZ.js)
  set(css ${ui}/dist/assets/main-BAECDhvm.css)
  # Recursive only below src/ and public/: a recursive pattern for index.html would also
  # match the build's own output in dist/.
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${ui}/src/* ${ui}/public/*)
  file(GLOB ui_top CONFIGURE_DEPENDS
    ${ui}/index.html ${ui}/vite.config.* ${ui}/tsconfig*.json ${ui}/svelte.config.*
    ${ui}/package.json ${ui}/package-lock.json)
  list(APPEND ui_sources ${ui_top})
  add_custom_command(
    OUTPUT ${index} ${js} ${css}
    COMMAND ${CMAKE_COMMAND} -DUI_DIR=${ui} -DNPM=${AGENT_NPM}
            -P ${PROJECT_SOURCE_DIR}/cmake/build_ui.cmake
    DEPENDS ${ui_sources} ${PROJECT_SOURCE_DIR}/cmake/build_ui.cmake
    COMMENT "Building the main page (npm)"
    VERBATIM)
  set(mini ${ui}/mini-timer.html)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND ${AGENT_NODE} ${PROJECT_SOURCE_DIR}/tools/embed_pages.mjs ${out} ${index} ${js} ${css} ${mini}
    DEPENDS ${PROJECT_SOURCE_DIR}/tools/embed_pages.mjs ${index} ${js} ${css} ${mini}
    COMMENT "Embedding the UI pages"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
