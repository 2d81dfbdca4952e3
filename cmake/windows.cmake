# The Windows build (mingw-w64): the system's headers lean, 64-bit file offsets in the C library's
# calls, and every runtime linked in, so that the DLL and the programs need no DLL beyond the
# system's own.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 _FILE_OFFSET_BITS=64)
add_link_options(-static -static-libgcc -static-libstdc++)
# COM interfaces have no destructors, by the system's design: IUnknown's Release is the way out.
add_compile_options(-Wno-non-virtual-dtor)
# FFmpeg is linked statically: its libraries and what they need in turn.
target_link_libraries(PkgConfig::FFMPEG INTERFACE ${FFMPEG_STATIC_LDFLAGS})
# COM, the filter graph's GUIDs, the shell's known folders.
set(TARNWICK_WINDOWS_LIBS ole32 oleaut32 uuid strmiids shell32)
