# Installs the page's third-party packages from their pinned lock file and
# copies the files the page serves into an asset folder. Run as:
# cmake -DNPM=... -DSOURCE=<folder of package.json and package-lock.json>
#       -DPREFIX=<install folder> -DOUT=<asset folder>
#       -DFILES=<package file>=<asset name>|... -P vendor_assets.cmake
if(NOT NPM OR NOT SOURCE OR NOT PREFIX OR NOT OUT OR NOT FILES)
  message(FATAL_ERROR "vendor_assets.cmake needs NPM, SOURCE, PREFIX, OUT and FILES")
endif()

file(MAKE_DIRECTORY "${PREFIX}")
file(COPY "${SOURCE}/package.json" "${SOURCE}/package-lock.json" DESTINATION "${PREFIX}")
# No install scripts: only files are taken from these packages.
execute_process(
  COMMAND "${NPM}" ci --prefix "${PREFIX}" --ignore-scripts --no-audit --no-fund --loglevel=error
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci of the page's packages failed (${result})")
endif()

file(REMOVE_RECURSE "${OUT}")
string(REPLACE "|" ";" pairs "${FILES}")
foreach(pair IN LISTS pairs)
  if(NOT pair MATCHES "^([^=]+)=([^=]+)$")
    message(FATAL_ERROR "not a package file and asset name: ${pair}")
  endif()
  set(from "${PREFIX}/node_modules/${CMAKE_MATCH_1}")
  set(to "${OUT}/${CMAKE_MATCH_2}")
  if(NOT EXISTS "${from}")
    message(FATAL_ERROR "the installed packages have no ${CMAKE_MATCH_1}")
  endif()
  get_filename_component(dir "${to}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${from}" "${to}")
endforeach()
