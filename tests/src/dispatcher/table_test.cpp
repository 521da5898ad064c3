/*
 * Compares the dispatcher's command table with a second, handwritten copy of the protocol, so that
 * a changed name, kind, argument or position shows up as a failure. The first test walks both
 * lists side by side, the second counts the kinds, and the last two check the lookup by name, for
 * names that are in the table and for near misses. No command is run here. A deliberate change to
 * the table needs the same change in the copy, and in the two totals if a command is added,
 * removed or changes kind.
 */
#include "dispatcher/table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using dispatcher::Kind;

// One expected argument. The rows below fill it by position, and key and type are both strings, so
// swapping them still compiles and shows up only as a failed comparison. Where the two are equal,
// as in {"text", "text", true}, a swap makes no difference at all.
struct Arg {
    // The name as the page writes it in the payload, in camel case such as "sceneId", although the
    // command names use underscores.
    std::string key;
    // The table's own wording for the type, compared as plain text: "u32", "bytes", "struct
    // AppConfig" or "list of struct Scene". A new wording on either side alone fails the test even
    // if the type means the same.
    std::string type;
    // Optional arguments are marked only here; their type text stays the same, as with "reason",
    // which is "text" and false. They need not come last: switch_asr_model has the optional
    // oldModelId before the required newModelId.
    bool required;
};

// One expected command, filled by position like its arguments: name, kind, arguments. An empty
// list means that the table must list no arguments for it.
struct Row {
    std::string name;
    Kind kind;
    std::vector<Arg> args;
};

// The pages' protocol: every command with its kind and its arguments in
// reading order.
const std::vector<Row> kProtocol = {
    {"register_shortcut", Kind::async, {{"shortcut", "text", true}, {"sceneId", "text", true}}},
    {"unregister_shortcut", Kind::async, {{"shortcut", "text", true}}},
    {"unregister_all_shortcuts", Kind::async, {}},
    {"get_registered_shortcuts", Kind::async, {}},
    {"simulate_input", Kind::async, {{"text", "text", true}}},
    {"check_accessibility_permission", Kind::sync, {}},
    {"request_accessibility_permission", Kind::sync, {}},
    {"reset_input_monitoring_permission", Kind::sync, {}},
    {"check_signature_changed", Kind::sync, {}},
    {"load_config", Kind::sync, {}},
    {"save_config", Kind::sync, {{"config", "struct AppConfig", true}}},
    {"get_model_storage_path", Kind::sync, {}},
    {"config_exists", Kind::sync, {}},
    {"show_window", Kind::async, {}},
    {"hide_window", Kind::async, {}},
    {"set_window_visible", Kind::async, {{"visible", "bool", true}}},
    {"show_float_panel", Kind::async, {{"state", "struct FloatPanelState", true}}},
    {"hide_float_panel", Kind::async, {{"reason", "text", false}}},
    {"set_float_panel_height", Kind::async, {{"expanded", "bool", true}, {"previewHeight", "text", false}}},
    {"save_float_panel_position", Kind::sync, {}},
    {"reset_float_panel_position", Kind::sync, {}},
    {"update_tray_menu", Kind::async, {{"scenes", "list of struct Scene", true}}},
    {"enable_autostart", Kind::async, {}},
    {"disable_autostart", Kind::async, {}},
    {"is_autostart_enabled", Kind::async, {}},
    {"start_vad_recording", Kind::async, {{"sceneId", "text", true}}},
    {"stop_vad_recording", Kind::async, {}},
    {"cancel_recording", Kind::async, {}},
    {"set_streaming_mode", Kind::async, {{"enabled", "bool", true}}},
    {"preinit_audio_capture", Kind::async, {}},
    {"register_esc_cancel", Kind::async, {}},
    {"unregister_esc_cancel", Kind::async, {}},
    {"get_preview_text", Kind::async, {}},
    {"clear_preview_text", Kind::async, {}},
    {"update_preview_text", Kind::async, {{"text", "text", true}}},
    {"append_preview_text", Kind::async, {{"text", "text", true}}},
    {"get_float_panel_position", Kind::async, {}},
    {"load_history", Kind::sync, {}},
    {"load_history_paged", Kind::sync, {{"page", "u32", true}, {"pageSize", "u32", true}}},
    {"get_history_count", Kind::sync, {}},
    {"save_history", Kind::sync, {{"history", "list of struct HistoryRecord", true}}},
    {"get_archive_stats", Kind::sync, {}},
    {"get_full_stats", Kind::sync, {}},
    {"add_history_record", Kind::sync, {{"content", "text", true}, {"duration", "u32", true}, {"wordCount", "u32", true}, {"timestamp", "u64", true}, {"rawContent", "text", false}}},
    {"delete_history_record", Kind::sync, {{"id", "text", true}}},
    {"clear_history", Kind::sync, {}},
    {"rebuild_stats", Kind::sync, {}},
    {"download_model_with_source", Kind::async, {{"modelId", "text", true}, {"sources", "list of struct DownloadSourceInfo", true}, {"preferredSource", "text", false}, {"preferChina", "bool", false}}},
    {"download_model_from_url", Kind::async, {{"modelId", "text", true}, {"url", "text", true}, {"backend", "text", false}}},
    {"get_model_storage_path_cmd", Kind::sync, {{"modelId", "text", true}, {"backend", "text", false}}},
    {"check_model_exists_cmd", Kind::sync, {{"modelId", "text", true}, {"backend", "text", false}}},
    {"invalidate_asr_models_cache", Kind::sync, {}},
    {"cancel_model_download", Kind::sync, {{"modelId", "text", true}}},
    {"get_downloading_model_ids", Kind::sync, {}},
    {"open_model_folder", Kind::async, {{"modelId", "text", true}}},
    {"read_text_file", Kind::sync, {{"relativePath", "text", true}}},
    {"write_text_file", Kind::sync, {{"relativePath", "text", true}, {"content", "text", true}}},
    {"read_binary_file", Kind::sync, {{"relativePath", "text", true}}},
    {"write_binary_file", Kind::sync, {{"relativePath", "text", true}, {"data", "bytes", true}}},
    {"file_exists", Kind::sync, {{"relativePath", "text", true}}},
    {"delete_file", Kind::sync, {{"relativePath", "text", true}}},
    {"create_dir", Kind::sync, {{"relativePath", "text", true}}},
    {"delete_dir", Kind::sync, {{"relativePath", "text", true}}},
    {"list_dir", Kind::sync, {{"relativePath", "text", true}}},
    {"get_full_path", Kind::sync, {{"relativePath", "text", true}}},
    {"get_app_root", Kind::sync, {}},
    {"load_file_transcription_history", Kind::sync, {}},
    {"save_file_transcription", Kind::sync, {{"record", "struct FileTranscriptionRecord", true}}},
    {"delete_file_transcription", Kind::sync, {{"id", "text", true}}},
    {"clear_file_transcription_history", Kind::sync, {}},
    {"cancel_download_v2", Kind::sync, {}},
    {"download_and_install_update_v2", Kind::async, {{"url", "text", true}, {"signature", "text", true}}},
    {"check_for_updates_v2", Kind::async, {{"language", "text", false}}},
    {"exit_app", Kind::sync, {}},
    {"increment_remind_count", Kind::sync, {}},
    {"reset_remind_count", Kind::sync, {}},
    {"get_update_state", Kind::sync, {}},
    {"get_app_version", Kind::sync, {}},
    {"tiloma_sync_now", Kind::async, {}},
    {"tiloma_desktop_login_url", Kind::sync, {}},
    {"tiloma_logout", Kind::async, {}},
    {"tiloma_me", Kind::async, {}},
    {"tiloma_auth_verify", Kind::async, {{"email", "text", true}, {"code", "text", true}}},
    {"tiloma_auth_start", Kind::async, {{"email", "text", true}}},
    {"tiloma_auth_status", Kind::sync, {}},
    {"tiloma_learn_term", Kind::sync, {{"wrong", "text", true}, {"right", "text", true}}},
    {"tiloma_memory_add", Kind::sync, {{"kind", "text", true}, {"text", "text", true}, {"note", "text", false}}},
    {"tiloma_memory_delete", Kind::sync, {{"id", "text", true}}},
    {"tiloma_memory_update", Kind::sync, {{"id", "text", true}, {"patch", "struct MemoryPatch", true}}},
    {"tiloma_memory_list", Kind::sync, {{"kind", "text", false}, {"query", "text", false}}},
    {"tiloma_metrics", Kind::async, {}},
    {"tiloma_event", Kind::sync, {{"kind", "text", true}, {"fields", "JSON value", false}}},
    {"tiloma_set_settings", Kind::sync, {{"settings", "struct TilomaSettings", true}}},
    {"tiloma_get_settings", Kind::sync, {}},
    {"tiloma_get_default_api_base", Kind::sync, {}},
    {"tiloma_pick_close", Kind::sync, {}},
    {"tiloma_pick_apply", Kind::async, {{"original", "text", true}, {"value", "text", true}, {"kind", "text", false}, {"rank", "i32", false}, {"shown", "u32", false}, {"latencyMs", "u64", false}}},
    {"tiloma_get_pick", Kind::sync, {}},
    {"tiloma_deliver", Kind::async, {{"payload", "struct ReviewPayload", true}}},
    {"tiloma_log", Kind::sync, {{"event", "JSON value", true}}},
    {"tiloma_learn", Kind::sync, {{"wrong", "text", true}, {"right", "text", true}}},
    {"tiloma_save_wav", Kind::sync, {{"data", "bytes", true}}},
    {"tiloma_candidates", Kind::async, {{"request", "struct CandidateRequest", true}}},
    {"tiloma_cancel", Kind::async, {}},
    {"tiloma_commit", Kind::async, {{"text", "text", true}}},
    {"tiloma_get_review", Kind::sync, {}},
    {"tiloma_show_review", Kind::async, {{"payload", "struct ReviewPayload", true}}},
    {"remove_dictionary_entry", Kind::sync, {{"word", "text", true}}},
    {"add_dictionary_entry", Kind::sync, {{"entry", "struct DictionaryEntry", true}}},
    {"save_user_dictionary", Kind::sync, {{"dictionary", "struct UserDictionary", true}}},
    {"get_user_dictionary", Kind::sync, {}},
    {"log_from_frontend", Kind::sync, {{"level", "text", true}, {"message", "text", true}}},
    {"set_log_level", Kind::sync, {{"level", "text", true}}},
    {"get_log_level", Kind::sync, {}},
    {"open_models_dir", Kind::sync, {}},
    {"get_models_dir_path", Kind::sync, {}},
    {"open_log_dir", Kind::sync, {}},
    {"get_log_dir_path", Kind::sync, {}},
    {"get_llm_performance_stats", Kind::sync, {}},
    {"estimate_llm_time", Kind::sync, {{"request", "struct EstimateLlmTimeRequest", true}}},
    {"record_llm_performance", Kind::sync, {{"request", "struct RecordLlmPerformanceRequest", true}}},
    {"get_performance_stats", Kind::sync, {}},
    {"estimate_transcribe_time", Kind::sync, {{"request", "struct EstimateTimeRequest", true}}},
    {"record_performance", Kind::sync, {{"request", "struct RecordPerformanceRequest", true}}},
    {"refresh_provider_models", Kind::async, {{"providerId", "text", true}}},
    {"get_cached_provider_models", Kind::async, {{"providerId", "text", true}}},
    {"check_provider_connection", Kind::async, {{"providerId", "text", true}, {"baseUrl", "text", true}, {"apiKey", "text", false}}},
    {"fetch_provider_models", Kind::async, {{"providerId", "text", true}, {"baseUrl", "text", true}, {"apiKey", "text", false}}},
    {"delete_provider_config", Kind::sync, {{"providerId", "text", true}}},
    {"save_provider_config", Kind::sync, {{"providerId", "text", true}, {"instance", "struct LlmProviderInstance", true}}},
    {"get_provider_list", Kind::sync, {}},
    {"save_llm_prompt_presets", Kind::sync, {{"presets", "struct UserPromptPresets", true}}},
    {"get_llm_prompt_presets", Kind::sync, {}},
    {"save_llm_profile", Kind::sync, {{"profile", "struct LlmProfile", true}}},
    {"get_llm_profile", Kind::sync, {{"sceneId", "text", true}}},
    {"llm_process_text_for_scene_with_progress", Kind::async, {{"sceneId", "text", true}, {"text", "text", true}, {"prompt", "text", false}}},
    {"llm_process_file_text", Kind::async, {{"text", "text", true}, {"prompt", "text", true}}},
    {"llm_process_text_for_scene", Kind::async, {{"sceneId", "text", true}, {"text", "text", true}, {"prompt", "text", false}}},
    {"llm_process_text", Kind::async, {{"request", "struct LlmProcessRequest", true}}},
    {"llm_list_models", Kind::async, {}},
    {"llm_health_check", Kind::async, {}},
    {"remove_custom_asr_model_dir", Kind::async, {{"path", "text", true}}},
    {"add_custom_asr_model_dir", Kind::async, {{"path", "text", true}}},
    {"get_custom_asr_model_dirs", Kind::async, {}},
    {"get_asr_model_list", Kind::async, {}},
    {"scan_asr_models", Kind::async, {}},
    {"is_model_loaded", Kind::async, {{"modelId", "text", true}}},
    {"switch_asr_model", Kind::async, {{"oldModelId", "text", false}, {"newModelId", "text", true}}},
    {"unload_model", Kind::async, {{"modelId", "text", true}}},
    {"load_model_by_id", Kind::async, {{"modelId", "text", true}, {"skipMemoryCheck", "bool", false}}},
    {"get_audio_duration", Kind::sync, {{"audioPath", "text", true}}},
    {"cleanup_all_resources", Kind::sync, {}},
    {"transcribe_audio_streaming", Kind::async, {{"request", "struct TranscribeRequest", true}}},
    {"transcribe_audio", Kind::async, {{"request", "struct TranscribeRequest", true}}},
};

// Order counts as well as content, because row i is compared with row i. A command inserted in the
// middle of one list shifts the rows after it, so once the sizes agree again, a run of failures
// usually starts at the first misplaced row.
TEST(CommandTable, EveryCommandWithItsKindAndArguments) {
    // Kept in a variable for the whole test, since the loop takes references to its entries.
    const auto table = dispatcher::commands();
    // Must stop the test rather than just report: the loop is bounded by the table's size and
    // indexes kProtocol with the same number, so a longer table would read past the end of the
    // copy.
    ASSERT_EQ(table.size(), kProtocol.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& expected = kProtocol[i];
        const dispatcher::CommandEntry& entry = table[i];
        // The checks below do not name the command themselves; this adds the expected name to each
        // failure message, and the trace ends with the loop pass.
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(entry.name, expected.name);
        EXPECT_EQ(entry.kind, expected.kind);
        // Stops for the same reason: the inner loop indexes the entry's arguments by the expected
        // count. The price is that the first command with a wrong number of arguments ends the
        // whole test, and the rows after it go unchecked until it is corrected.
        ASSERT_EQ(entry.arguments().size(), expected.args.size());
        for (std::size_t a = 0; a < expected.args.size(); ++a) {
            EXPECT_EQ(entry.arguments()[a].key, expected.args[a].key);
            EXPECT_EQ(entry.arguments()[a].type, expected.args[a].type);
            EXPECT_EQ(entry.arguments()[a].required, expected.args[a].required);
        }
        // Shows only that a function is set for the command, not that it is the right one or that
        // it works.
        EXPECT_NE(entry.run, nullptr);
        // The area has no column in the copy, so its value is not compared; it just may not be
        // empty.
        EXPECT_FALSE(entry.area.empty());
    }
}

// The totals guard against an edit that changes the kind of a command in the table and in the copy
// alike, which the row by row test would accept. They add up to 89 + 65 = 154, the number of rows
// in kProtocol, so adding one sync command means 90 here and one more row there.
TEST(CommandTable, EightyNineSyncSixtyFiveAsync) {
    std::size_t sync = 0, async = 0;
    // Both branches are variables of the same type, so the conditional yields the variable itself
    // and += 1 raises the chosen counter. Whatever is not sync is counted as async.
    for (const auto& entry : dispatcher::commands()) (entry.kind == Kind::sync ? sync : async) += 1;
    EXPECT_EQ(sync, 89u);
    EXPECT_EQ(async, 65u);
}

// Also proves that no name occurs twice: the lookup gives one row for a name, so a second row with
// the same name would fail when its own turn came.
TEST(CommandTable, EveryNameFindsItsOwnRow) {
    for (const auto& entry : dispatcher::commands()) {
        // A copy of the name, so the match is by bytes, not by address.
        const std::string name(entry.name);
        // Compares addresses, not contents. It holds only while commands() and find_command refer
        // to the same stored rows; a lookup that returned a pointer to a copy would fail even with
        // equal fields.
        EXPECT_EQ(dispatcher::find_command(name), &entry) << name;
    }
}

// The lookup must not trim, fold case or accept part of a name, and a miss is a null pointer. The
// last check passes a length of 10 explicitly: eight letters of exit_app, the NUL and an x. A
// comparison that stopped at the NUL would see exit_app and wrongly find it.
TEST(CommandTable, OnlyExactNamesMatch) {
    // Near misses on purpose: other case, a space before or after, one letter short or long, a
    // trailing line break, the empty name and a plugin's command. The last two are both 41
    // characters, one more than the longest name in the table, and only the first of them begins
    // with a real name.
    const std::string others[] = {
        "Load_config", "LOAD_CONFIG", "load_config ", " load_config", "load_confi", "load_configs",
        "download_llm_model", "plugin:keyhook|start_listen", "", "exit_ap", "exit_app\n",
        "llm_process_text_for_scene_with_progress_", std::string(41, 'a'),
    };
    // The quotes in the message make spaces, line breaks and the empty name visible when a row
    // fails.
    for (const std::string& name : others) EXPECT_EQ(dispatcher::find_command(name), nullptr) << '"' << name << '"';
    // The shortest and the longest names.
    EXPECT_NE(dispatcher::find_command("exit_app"), nullptr);
    // At 40 characters this is the upper limit of the lookup; together with the eight characters
    // of exit_app it catches a length bound that is off by one at either end.
    EXPECT_NE(dispatcher::find_command("llm_process_text_for_scene_with_progress"), nullptr);
    // A name with an embedded NUL is not its prefix.
    EXPECT_EQ(dispatcher::find_command(std::string_view("exit_app\0x", 10)), nullptr);
}

}  // namespace
