/* Registration functions of the seven UI plug-in libraries, one per role. The build ships small
 * stand-ins of them (*_plugin_standin.dll) until the product's plug-ins are integrated. */
#ifndef VARNEL_UI_PLUGINS_H
#define VARNEL_UI_PLUGINS_H

#include "ui_engine.h"

#ifdef UI_PLUGIN_BUILDING
#define UI_PLUGIN_API __declspec(dllexport)
#else
#define UI_PLUGIN_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

UI_PLUGIN_API void file_drop_plugin_register(UiPluginRegistrar* registrar);
UI_PLUGIN_API void file_selector_plugin_register(UiPluginRegistrar* registrar);
UI_PLUGIN_API void secure_storage_plugin_register(UiPluginRegistrar* registrar);
UI_PLUGIN_API void audio_recorder_plugin_register(UiPluginRegistrar* registrar);
UI_PLUGIN_API void screen_info_plugin_register(UiPluginRegistrar* registrar);
UI_PLUGIN_API void url_opener_plugin_register(UiPluginRegistrar* registrar);
UI_PLUGIN_API void window_manager_plugin_register(UiPluginRegistrar* registrar);

#ifdef __cplusplus
}
#endif

#endif
