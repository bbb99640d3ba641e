/*
 * Extends a printed list by parsing it, adding the missing local entries and printing it again,
 * with GLib's memory released by hand along the way.
 */
#include "vpn_manager/proxy/gnome_ignore_hosts.h"

#include "vpn_manager/proxy/local_exceptions.h"

#include <glib.h>

#include <stdexcept>
#include <vector>

namespace gnome_ignore_hosts {

std::string with_local_network(const std::string& printed)
{
    GError* error = nullptr;
    GVariant* parsed = g_variant_parse(G_VARIANT_TYPE_STRING_ARRAY, printed.c_str(), nullptr, nullptr, &error);
    if (!parsed) {
        // Copied first, since g_error_free frees the message as well.
        const std::string reason = error->message;
        g_error_free(error);
        throw std::runtime_error("org.gnome.system.proxy ignore-hosts is not a list of names (" + reason + ")");
    }
    std::vector<std::string> own;
    gsize count = 0;
    // Only the array is ours to free; the strings belong to parsed, so they are copied into own
    // before it is released.
    const gchar** strings = g_variant_get_strv(parsed, &count);
    own.assign(strings, strings + count);
    g_free(strings);
    g_variant_unref(parsed);

    const std::vector<std::string> all = local_exceptions::extended(own, local_exceptions::gnome_entries());
    // These pointers borrow from all, which must stay unchanged until the list is built.
    std::vector<const gchar*> entries;
    entries.reserve(all.size());
    for (const std::string& entry : all)
        entries.push_back(entry.c_str());
    // The length is passed because entries has no terminating null.
    GVariant* list = g_variant_ref_sink(g_variant_new_strv(entries.data(), static_cast<gssize>(entries.size())));
    gchar* text = g_variant_print(list, FALSE);
    std::string result = text;
    g_free(text);
    g_variant_unref(list);
    return result;
}

}  // namespace gnome_ignore_hosts
