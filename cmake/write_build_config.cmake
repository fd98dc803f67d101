# cmake -DIDENTITY=<file> -DVARNEL2_RELEASE=<release> -DVARNEL2_LAUNCHER_RELEASE=<release> -DIN=<varnel2_build_config.h.in> -DOUT=<header>
#       -P write_build_config.cmake
# The build settings header for the identity in IDENTITY (set() lines for VARNEL2_UPDATE_BASE_URL
# and VARNEL2_UPDATE_PUBLIC_KEY), left untouched when it already says the same, so that what
# includes it is compiled again only when the identity changes.
include(${IDENTITY})
configure_file(${IN} ${OUT} @ONLY)
