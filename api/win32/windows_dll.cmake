# VKT_API as a Windows DLL: the file name VKT_API.dll with the import library
# VKT_API.lib beside it, the plain export names of the .def file, the version
# resource, and with MinGW no runtime DLLs of the compiler's own (the C++
# library, libgcc and winpthread linked in), so that the DLL needs only the
# system's KERNEL32 and msvcrt.
enable_language(RC)
target_sources(VKT_API PRIVATE ${CMAKE_CURRENT_LIST_DIR}/VKT_API.def ${CMAKE_CURRENT_LIST_DIR}/VKT_API.rc)
set_target_properties(VKT_API PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
  LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/VKT_API.def)
if(MINGW)
  target_link_options(VKT_API PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined)
endif()
