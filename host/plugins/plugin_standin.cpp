// Stand-in for one UI plug-in library: announces its channel to the engine and nothing more.
// Built once per role; UI_PLUGIN_NAME and UI_PLUGIN_REGISTER name the role and its export.
#include "ui_plugins.h"

extern "C" void UI_PLUGIN_REGISTER(UiPluginRegistrar* registrar) {
  ui_plugin_registrar_add_channel(registrar, UI_PLUGIN_NAME);
}
