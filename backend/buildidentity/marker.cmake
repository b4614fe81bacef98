# Helpers that write the build identity at configure time.

# A JSON string literal (quotes included) of `text`.
function(guard_json_string text out_var)
  string(REPLACE "\\" "\\\\" s "${text}")
  string(REPLACE "\"" "\\\"" s "${s}")
  string(REPLACE "\n" "\\n" s "${s}")
  string(REPLACE "\r" "\\r" s "${s}")
  string(REPLACE "\t" "\\t" s "${s}")
  set(${out_var} "\"${s}\"" PARENT_SCOPE)
endfunction()

# The target of this build in the same naming as the run-time fallback:
# "<os>/<arch>" with Go-style names (linux/amd64, darwin/arm64).
function(guard_platform_target out_var)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}" os)
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" arch)
  if(arch STREQUAL "x86_64" OR arch STREQUAL "amd64")
    set(arch "amd64")
  elseif(arch STREQUAL "aarch64" OR arch STREQUAL "arm64")
    set(arch "arm64")
  elseif(arch MATCHES "^i[3-6]86$")
    set(arch "386")
  endif()
  set(platform "${os}/${arch}")
  if(platform STREQUAL "darwin/amd64")
    set(platform "x86_64-apple-darwin")
  elseif(platform STREQUAL "darwin/arm64")
    set(platform "aarch64-apple-darwin")
  elseif(platform STREQUAL "windows/amd64")
    set(platform "x86_64-pc-windows-msvc")
  endif()
  set(${out_var} "${platform}" PARENT_SCOPE)
endfunction()
