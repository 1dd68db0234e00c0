// GObjectRef: one owned GObject reference where g_autoptr cannot go (a class
// member, a value returned or kept past the scope it was made in). It drops
// the reference with g_object_unref when it goes; take one over from GLib
// with GObjectRef<T>(pointer), hand one back with release().
#pragma once

#include <glib-object.h>

#include <memory>

namespace quorvel::core {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

template <class T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

}  // namespace quorvel::core
