#include "vpn_manager/proxy/gsettings_user_values.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace gsettings_user_values {
namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using Backend = std::unique_ptr<GSettingsBackend, ObjectUnref>;
using Settings = std::unique_ptr<GSettings, ObjectUnref>;
using Schema = std::unique_ptr<GSettingsSchema, SchemaUnref>;

// The store gsettings uses too. dconf rereads its database whenever it has changed; GIO's keyfile
// store reads its file once and then only from an event loop, which does not run while a switch
// blocks: that one is opened afresh for each look.
Backend store()
{
    Backend backend(g_settings_backend_get_default());
    if (std::strcmp(G_OBJECT_TYPE_NAME(backend.get()), "GKeyfileSettingsBackend") != 0)
        return backend;
    gchar* path = g_build_filename(g_get_user_config_dir(), "glib-2.0", "settings", "keyfile", nullptr);
    backend.reset(g_keyfile_settings_backend_new(path, "/", nullptr));
    g_free(path);
    return backend;
}

Schema installed_schema(const std::string& id)
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    Schema schema(source ? g_settings_schema_source_lookup(source, id.c_str(), TRUE) : nullptr);
    if (!schema)
        throw std::runtime_error(std::string("the settings schema ").append(id).append(" is not installed"));
    return schema;
}

}  // namespace

std::map<std::string, bool> user_set(const std::vector<std::string>& keys)
{
    const Backend backend = store();
    struct Opened {
        Schema schema;
        Settings settings;
    };
    std::map<std::string, Opened> opened;  // one per schema
    std::map<std::string, bool> set;
    for (const std::string& name : keys) {
        const size_t space = name.find(' ');
        const std::string id = name.substr(0, space);
        const std::string key = name.substr(space + 1);
        Opened& schema = opened[id];
        if (!schema.schema) {
            schema.schema = installed_schema(id);
            schema.settings.reset(g_settings_new_full(schema.schema.get(), backend.get(), nullptr));
        }
        // GIO ends the program on a key its schema does not have.
        if (!g_settings_schema_has_key(schema.schema.get(), key.c_str()))
            throw std::runtime_error(std::string("the settings schema ").append(id).append(" has no key ").append(key));
        GVariant* value = g_settings_get_user_value(schema.settings.get(), key.c_str());
        set[name] = value != nullptr;
        if (value)
            g_variant_unref(value);
    }
    return set;
}

}  // namespace gsettings_user_values
