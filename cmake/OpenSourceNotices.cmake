# Writes the "Open Source Licenses" Markdown document from the Debian copyright
# files of the packages the application links, plus extra licence files.
#   cmake -DOUTPUT=<md> -DPACKAGES="a;b" -DEXTRA="title=path;..." -P OpenSourceNotices.cmake
set(doc "Skyvane Engine is built on the open-source software below. Each part is used under its own licence, reproduced here as its package ships it.\n\n")
# One section per licence text; a fence inside the text would end its code block early.
function(append_licence title file missing)
  if(NOT EXISTS ${file})
    message(WARNING "${missing}")
    return()
  endif()
  file(READ ${file} text)
  string(REPLACE "```" "'''" text "${text}")
  set(doc "${doc}## ${title}\n\n```\n${text}\n```\n\n" PARENT_SCOPE)
endfunction()

foreach(pkg ${PACKAGES})
  append_licence(${pkg} /usr/share/doc/${pkg}/copyright "No copyright file for ${pkg}")
endforeach()
foreach(entry ${EXTRA})
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} title)
  math(EXPR start "${eq} + 1")
  string(SUBSTRING "${entry}" ${start} -1 file)
  append_licence("${title}" ${file} "No licence file ${file}")
endforeach()
file(WRITE ${OUTPUT} "${doc}")
