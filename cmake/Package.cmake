# The Debian package (cpack -G DEB, through scripts/package): what
# `cmake --install` puts under /usr, with dependencies worked out from the
# binaries by dpkg-shlibdeps. Only the packages that the libraries load at run
# time without linking them (image loaders, media plugins, fonts) are named.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR Ostrevo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "compose text-message conversations and save them as pictures and videos")
set(CPACK_PACKAGE_DESCRIPTION
    "Quorvel is an editor for text-message conversations. It imports real ones
from a copy of a Messages folder, lets a language model that runs on this
computer write the next message, and saves the result as PNG pictures and MP4
videos. The quorvel command drives the running editor from scripts and agents.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ostrevo <packages@${QUORVEL_ACCOUNT_HOST}>")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${QUORVEL_ACCOUNT_HOST}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Loaded by GdkPixbuf, GStreamer and fontconfig, never linked.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "shared-mime-info, librsvg2-common")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "heif-gdk-pixbuf, webp-pixbuf-loader, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, fonts-noto-color-emoji, gnome-keyring, xdg-desktop-portal-gtk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "evolution-data-server")
include(CPack)
