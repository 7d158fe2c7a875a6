/*
 * Turns compile-time macros into one value: a missing build number becomes "0", while
 * VENDREL_VERSION is given no default here.
 */
#include "controllers/build_version.h"

#ifndef VENDREL_BUILD_NUMBER
#define VENDREL_BUILD_NUMBER "0"
#endif

namespace vendrel {

#ifdef VENDREL_PACKAGED
constexpr bool kPackaged = true;
#else
constexpr bool kPackaged = false;
#endif

PackageVersion buildVersion() {
    return PackageVersion{QStringLiteral(VENDREL_VERSION), QStringLiteral(VENDREL_BUILD_NUMBER), kPackaged};
}

} // namespace vendrel
