// Marks the functions that libasset_bundle_linux_platform exports; the rest
// is hidden (-fvisibility=hidden and the version script).
#ifndef ASSET_BUNDLE_LINUX_EXPORT_H
#define ASSET_BUNDLE_LINUX_EXPORT_H

#define AB_EXPORT extern "C" __attribute__((visibility("default")))

#endif
