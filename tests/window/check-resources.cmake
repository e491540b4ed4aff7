# The Windows program in the zip carries what Explorer, the taskbar and the
# title bar show and what Windows reads of it: the icon (named IDI_ICON1, in
# every usual size), the version (product name, version, description) and
# the manifest (per-monitor DPI awareness, long paths, Windows 10 and 11
# only).
# Read with icoutils' wrestool and icotool.
#   cmake -DBUILD=<build dir> -DVERSION=<x.y> -DWRESTOOL=... -DICOTOOL=... -P check-resources.cmake
file(GLOB zips "${BUILD}/Korvalun-*-win64.zip")
if(NOT zips)
  message("no zip yet: tools/windows-build.sh packs it before the suites run (cpack -G ZIP)")
  return()
endif()
list(GET zips 0 zip)
set(work "${BUILD}/resources-check")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${zip}" WORKING_DIRECTORY "${work}" RESULT_VARIABLE rc)
file(GLOB_RECURSE exe "${work}/Korvalun.exe")
if(NOT rc EQUAL 0 OR NOT exe)
  message(FATAL_ERROR "no Korvalun.exe in ${zip}")
endif()
message("checking ${exe} from ${zip}")

function(resource out)
  execute_process(COMMAND "${WRESTOOL}" -x ${ARGN} "${exe}" OUTPUT_FILE "${work}/${out}" RESULT_VARIABLE rc)
  file(SIZE "${work}/${out}" size)
  if(NOT rc EQUAL 0 OR size EQUAL 0)
    message(FATAL_ERROR "no resource ${ARGN} in Korvalun.exe")
  endif()
endfunction()

# The icon: the first group, as Explorer takes it.
execute_process(COMMAND "${WRESTOOL}" -l "${exe}" OUTPUT_VARIABLE listing)
message("${listing}")
string(REGEX MATCH "--type=14 --name=([^ ]+)" first "${listing}")
if(NOT CMAKE_MATCH_1 STREQUAL "'IDI_ICON1'")
  message(FATAL_ERROR "the first icon group is not IDI_ICON1: ${first}")
endif()
resource(korvalun.ico --type=14 --name=IDI_ICON1)
execute_process(COMMAND "${ICOTOOL}" -l "${work}/korvalun.ico" OUTPUT_VARIABLE icons RESULT_VARIABLE rc)
string(REGEX MATCHALL "--width=[0-9]+" widths "${icons}")
string(REPLACE "--width=" "" widths "${widths}")
list(SORT widths COMPARE NATURAL)
if(NOT rc EQUAL 0 OR NOT widths STREQUAL "16;24;32;48;64;256")
  message(FATAL_ERROR "icon sizes ${widths}, not 16, 24, 32, 48, 64 and 256:\n${icons}")
endif()

# The version's strings, UTF-16 in the resource: each key, its padding,
# its value.
resource(version.bin --type=16 --raw)
file(READ "${work}/version.bin" hex HEX)
function(utf16 text out)
  string(HEX "${text}" h)
  string(REGEX REPLACE "(..)" "\\100" h "${h}")
  set(${out} "${h}" PARENT_SCOPE)
endfunction()
foreach(pair "ProductName|Korvalun" "ProductVersion|${VERSION}" "FileVersion|${VERSION}"
             "FileDescription|Korvalun catalog viewer" "OriginalFilename|Korvalun.exe")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 key)
  list(GET pair 1 value)
  utf16("${key}" k)
  utf16("${value}" v)
  if(NOT hex MATCHES "${k}0000(0000)?${v}0000")
    message(FATAL_ERROR "the version resource has no ${key} \"${value}\"")
  endif()
endforeach()
string(REPLACE "." ";" parts "${VERSION}.0.0.0")
list(GET parts 0 major)
list(GET parts 1 minor)
# VS_FIXEDFILEINFO: its signature, then the file version's high word pair.
math(EXPR ms "(${major} << 16) | ${minor}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" ms "${ms}")
string(LENGTH "${ms}" n)
while(n LESS 8)
  string(PREPEND ms "0")
  math(EXPR n "${n} + 1")
endwhile()
string(REGEX REPLACE "(..)(..)(..)(..)" "\\4\\3\\2\\1" ms "${ms}")
if(NOT hex MATCHES "bd04effe00000100${ms}")
  message(FATAL_ERROR "the fixed file version is not ${VERSION}")
endif()

# The manifest.
resource(manifest.xml --type=24 --name=1 --raw)
file(READ "${work}/manifest.xml" manifest)
foreach(want "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>"
             ">true/pm</dpiAware>" "level=\"asInvoker\""
             "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
             "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>")
  string(FIND "${manifest}" "${want}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the manifest lacks ${want}")
  endif()
endforeach()
# Qt 6 runs on Windows 10 and 11 only (one Id for both): no older one is
# claimed.
string(REGEX MATCHALL "supportedOS Id=\"[^\"]*\"" claimed "${manifest}")
if(NOT claimed STREQUAL "supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"")
  message(FATAL_ERROR "the manifest claims other Windows versions than 10 and 11: ${claimed}")
endif()
message("icon ${widths}, version ${VERSION}, manifest: as they should be")
