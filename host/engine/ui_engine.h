/* C embedding interface of the UI engine the app host loads. The build ships a small stand-in
 * implementation of it (ui_engine_standin.dll) until the product's engine is integrated. */
#ifndef VARNEL_UI_ENGINE_H
#define VARNEL_UI_ENGINE_H

#include <stdbool.h>
#include <stddef.h>
#include <windows.h>

#ifdef UI_ENGINE_BUILDING
#define UI_ENGINE_API __declspec(dllexport)
#else
#define UI_ENGINE_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UiEngine UiEngine;
typedef struct UiViewController UiViewController;
typedef struct UiView UiView;
typedef struct UiPluginRegistrar UiPluginRegistrar;

/* Where the engine finds its data. Relative paths are taken relative to the directory of the
 * program that loads the engine. */
typedef struct UiEngineSettings {
  size_t size; /* sizeof(UiEngineSettings) */
  const char* asset_directory;
  const char* icu_data_file;
  const char* ui_code_library;
  const char* entry_point; /* NULL or empty: the UI code's default entry */
  size_t argument_count;
  const char* const* arguments; /* UTF-8 */
} UiEngineSettings;

typedef void (*UiFrameCallback)(void* user_data);

/* NULL when the settings are unusable or the data files are missing. */
UI_ENGINE_API UiEngine* ui_engine_create(const UiEngineSettings* settings);
/* Takes ownership of `engine` in every case; NULL on failure (the engine is then destroyed). */
UI_ENGINE_API UiViewController* ui_view_controller_create(int width, int height, UiEngine* engine);
/* Destroys the view and the engine it owns. NULL is allowed. */
UI_ENGINE_API void ui_view_controller_destroy(UiViewController* controller);
UI_ENGINE_API UiEngine* ui_view_controller_engine(UiViewController* controller);
UI_ENGINE_API UiView* ui_view_controller_view(UiViewController* controller);
UI_ENGINE_API HWND ui_view_native_window(UiView* view);
UI_ENGINE_API UiPluginRegistrar* ui_engine_plugin_registrar(UiEngine* engine,
                                                            const char* plugin_name);
/* Offers a message of the top-level window; true when the engine handled it (then *result holds
 * what the window procedure returns). */
UI_ENGINE_API bool ui_view_controller_handle_top_level_message(UiViewController* controller,
                                                               HWND window, UINT message,
                                                               WPARAM wparam, LPARAM lparam,
                                                               LRESULT* result);
UI_ENGINE_API void ui_engine_reload_system_fonts(UiEngine* engine);
/* `callback` runs once on the window's thread after the next frame has been drawn. */
UI_ENGINE_API void ui_engine_set_next_frame_callback(UiEngine* engine, UiFrameCallback callback,
                                                     void* user_data);
UI_ENGINE_API void ui_view_controller_force_redraw(UiViewController* controller);
UI_ENGINE_API UINT ui_engine_dpi_for_monitor(HMONITOR monitor);
/* Re-attaches the engine's own output streams after the host opened a console. */
UI_ENGINE_API void ui_engine_resync_output_streams(void);

/* For plug-ins: announces a plug-in and the channel it serves on the registrar it was given. */
UI_ENGINE_API void ui_plugin_registrar_add_channel(UiPluginRegistrar* registrar,
                                                   const char* channel);

#ifdef __cplusplus
}
#endif

#endif
