// Every command the pages send, one function each: its name, its arguments
// in the shape the core reads, and its answer as the promise's value. A
// refusal rejects with the core's sentence (read it with errorText, which
// gives it in the page's language). The pages call only these; nothing else
// talks to the bridge.
import { invoke, listen, errorText as sentText } from "./shell.js";
import { coreText, currentLanguage } from "./texts.js";

export { listen };
export const errorText = (error) => coreText(sentText(error));
// The sentence as the core sent it, to compare with what it reports elsewhere.
export const sentenceOf = sentText;

const send = (command, args = {}) => invoke(command, args);

// The frame and the window.
export const snapshot = () => send("snapshot");
// The instances and the running ones, without the snapshot's internet check.
export const instanceList = () => send("instance_list");
export const touchBarUpdate = (buttons) => send("touch_bar_update", { buttons });
export const windowControls = {
  minimize: () => send("plugin:window|minimize"),
  toggle_maximize: () => send("plugin:window|toggle_maximize"),
  close: () => send("plugin:window|close"),
};
// The host's file panels: a path (or a list of paths), or null when cancelled.
// They open in the page's language.
export const choosePath = (options) => send("plugin:dialog|open", { options: { ...options, language: currentLanguage() } });
export const chooseSavePath = (options) => send("plugin:dialog|save", { options: { ...options, language: currentLanguage() } });
export const cancelJob = (id) => send("cancel_job", { id });

// Settings and Java.
export const saveSettings = (settings, key) => send("save_settings", key ? { settings, key } : { settings });
// The AI provider of the assistant and the failure analysis.
export const providerTest = () => send("provider_test");
export const openProductWebsite = () => send("open_product_website");
// The launcher's own updates: a check with the update service, the state of
// a prepared update, and stopping its download.
export const checkSoftwareUpdate = () => send("check_software_update");
export const softwareUpdateState = () => send("software_update_state");
export const installSoftwareUpdate = () => send("install_software_update");
export const cancelSoftwareUpdate = () => send("cancel_software_update");
// Failure reports of game runs.
export const gameErrorPending = () => send("game_error_pending");
export const gameErrorAck = (token) => send("game_error_ack", { token });
export const gameErrorAi = (token, requestId) => send("game_error_ai", { token, requestId });
export const askAssistant = (prompt, requestId, history) => send("ask_assistant", { prompt, requestId, history });
export const selectPlanInstance = (id, instanceId) => send("select_plan_instance", { id, instanceId });
export const executePlan = (id, automatic) => send("execute_plan", automatic ? { id, automatic: true } : { id });
export const discardPlan = (id) => send("discard_plan", { id });
// The machine and the data folder: what the launcher may reach, the
// managed Java 21, the top of the data folder, a theme written to a file.
export const permissionStatus = () => send("permission_status");
export const openPrivacySettings = () => send("open_privacy_settings");
export const installJava = () => send("install_java");
export const automationTree = () => send("automation_tree");
export const exportTheme = (path, content) => send("export_theme", { path, content });
export const listJava = (refresh = false) => send("list_java_installations", refresh ? { refresh: true } : {});

// Instances.
export const versions = () => send("versions");
export const versionsCached = () => send("versions_cached");
export const installInstance = (name, version, loader) => send("install_instance", { name, version, loader });
export const launchInstance = (id, requestId) => send("launch_instance", { id, requestId });
export const stopInstance = (id) => send("stop_instance", { id });
export const openInstance = (id) => send("open_instance", { id });
export const offlineLauncher = (id) => send("offline_launcher", { id });
export const archiveInstance = (id) => send("archive_instance", { id });
export const restoreInstance = (id) => send("restore_instance", { id });
export const deleteInstance = (id, confirmationPath) => send("delete_instance", { id, confirmationPath });
export const updateInstance = (id, name, memoryMb) => send("update_instance", { id, name, memoryMb });
// The running game's companion mod.
export const gameBridgeStatus = (id) => send("game_bridge_status", { id });
export const gameBridgeState = (id) => send("game_bridge_state", { id });
export const gameBridgeOpenLan = (id) => send("game_bridge_open_lan", { id });
export const gameBridgeCloseLan = (id) => send("game_bridge_close_lan", { id });
// Without a name the game lists the server under its address.
export const gameBridgeAddServer = (id, ip, name) => send("game_bridge_add_server", name ? { id, ip, name } : { id, ip });
// Another game folder's versions, and other launchers' instances.
export const scanImport = (path) => send("scan_import", { path });
export const importInstance = (path, version, name) => send("import_instance", { path, version, name });
export const scanExternalInstances = (source) => send("scan_external_instances", source ? { source } : {});
export const importExternalInstances = (keys, mode) => send("import_external_instances", { request: { keys, mode } });
export const readLogs = (id) => send("read_logs", { id });
export const launchOptions = (id) => send("instance_launch_options", { id });
export const saveLaunchOptions = (id, options) => send("save_launch_options", { id, options });
export const importJavaAgent = (id, source) => send("import_java_agent", { id, source });

// Accounts.
export const selectAccount = (id) => send("select_player_account", { id });
export const deleteAccount = (id) => send("delete_player_account", { id });
export const addOfflineAccount = (name) => send("add_offline_account", { name });
export const signOut = () => send("sign_out");
export const beginLogin = () => send("begin_login");
export const pollLogin = () => send("poll_login");
export const openLoginPage = () => send("open_login_page");
// `targetId` names an external account signed in again.
export const externalLogin = (server, username, password, targetId) =>
  send("external_account_login", targetId ? { server, username, password, targetId } : { server, username, password });
export const saveExternalAccount = (loginId, profile) => send("save_external_account", { loginId, profile });
export const cancelExternalLogin = (loginId) => send("cancel_external_login", { loginId });

// Servers.
export const serverStatus = (address) => send("minecraft_server_status", { address });

// The network checks: the local address and the relay's health (without
// the relay when `skipRelay`), and the direct entrances.
export const multiplayerNetwork = (skipRelay) => send("multiplayer_network", { skipRelay: skipRelay === true });
export const p2pNetwork = () => send("p2p_network");
// Hosting and joining: a start answers its job id; the code comes with the
// "multiplayer-session" event. A join answers the address to connect to.
export const multiplayerStart = (request) => send("multiplayer_start", { request });
export const multiplayerRecommend = (id, mode, latencyMs) => send("multiplayer_recommend", latencyMs === undefined ? { id, mode } : { id, mode, latencyMs });
export const multiplayerJoin = (id, code) => send("multiplayer_join", { id, code });
export const multiplayerCancelJoin = (id) => send("multiplayer_cancel_join", { id });
export const multiplayerSessions = () => send("multiplayer_sessions");
export const multiplayerStop = (id) => send("multiplayer_stop", { id });
export const terracottaStatus = () => send("terracotta_status");

// Content of an instance and the catalogue.
export const catalogSearch = (filter) => send("mod_catalog_search", { filter });
export const catalogInstall = (id, project, kind) => send("mod_catalog_install", { id, project, kind });
// What an instance has, to mark installed results; the AI's picks for it.
export const catalogInventory = (id) => send("mod_catalog_inventory", { id });
export const contentInventory = (id, kind) => send("content_catalog_inventory", { id, kind });
export const catalogRecommend = (id) => send("mod_catalog_recommend", { id });
// The icons the mod JARs and packs carry themselves.
export const instanceModIcons = (id, files) => send("instance_mod_icons", { id, files });
export const packIcons = (id, kind, names) => send("pack_icons", { id, kind, names });
// A project found by its name, installed as one file.
export const searchByName = (query, kind) => send("modrinth_search", { query, kind });
export const installByName = (id, kind, query, project) => send("modrinth_install", project ? { id, kind, query, project } : { id, kind, query });
export const modIconsCached = (sources) => send("mod_icons_cached", { sources });
export const modIconsRefresh = (sources) => send("mod_icons_refresh", { sources });
export const instanceContent = (id, kind) => send("instance_content", { id, kind });
export const instanceMods = (id) => send("instance_mods", { id });
export const contentToggle = (id, kind, name, on) => send("content_toggle", { id, kind, name, on });
export const modUpdate = (id, name) => send("instance_mod_update", { id, name });
// Without a name, the kind's folder opens.
export const contentOpen = (id, kind, name) => send("content_open", name === undefined ? { id, kind } : { id, kind, name });
export const contentImport = (id, kind, paths) => send("content_import", { id, kind, paths });
// Dropped files: inspected under a token, installed, and let go.
export const dropInspect = (path) => send("drop_inspect", { path });
export const dropInstallJars = (tokens, id, allowUnknown) => send("drop_install_jars", { tokens, id, allowUnknown });
export const dropInstallPack = (token) => send("drop_install_pack", { token });
export const dropDiscard = (tokens) => send("drop_discard", { tokens });
export const videoPresets = () => send("video_presets");
export const videoSave = (id, video, preset) => send("video_save_settings", { id, video, preset });

// Skins and themes.
export const skinProfile = () => send("skin_profile");
export const skinModel = (model) => send("skin_model", { model });
export const skinReset = () => send("skin_reset");
export const skinLibrary = () => send("skin_library");
export const skinLibraryApply = (id, accountId) => send("skin_library_apply", { id, accountId });
export const skinLibraryRemove = (id) => send("skin_library_remove", { id });
export const skinLibraryImport = (path) => send("skin_library_import", { path });
export const skinLibraryDownload = (player) => send("skin_library_download", { player });
export const skinLibraryUpdate = (id, name, model) => send("skin_library_update", { id, name, model });
export const skinLibraryExport = (id, path) => send("skin_library_export", { id, path });
// The current skin of offline play: by a player's name, from a file, to a file.
export const skinDownload = (player) => send("skin_download", { player });
export const skinImport = (path) => send("skin_import", { path });
export const skinExport = (path) => send("skin_export", { path });
export const themeLibrary = () => send("theme_library");
export const themeSyncLibrary = (selected, themes) => send("theme_sync_library", { selected, themes });
// A page background: a JPEG data URL in, its id out; the stored picture by id.
export const themeBackgroundImport = (image, keepAssets) => send("theme_background_import", { image, keepAssets });
export const themeBackgroundImage = (id) => send("theme_background_image", { id });

// Worlds.
export const worldImportInspect = (source) => send("world_import_inspect", { source });
export const worldImportStart = (request) => send("world_import_start", { request });
export const worldExportStart = (request) => send("world_export_start", { request });
// The saves of an instance, their game rules, moves and deletes; the trash.
export const listWorlds = (id) => send("list_worlds", { id });
// `changes` maps a rule's key to its new value, every value as text.
export const saveWorldRules = (id, name, changes) => send("save_world_rules", { id, name, changes });
export const moveWorld = (id, name, destination) => send("move_world", { id, name, destination });
export const deleteWorld = (id, name) => send("delete_world", { id, name });
// `name` is the screenshot's bare file name in the instance's screenshots.
export const deleteScreenshot = (id, name) => send("delete_screenshot", { id, name });
export const listTrash = () => send("list_trash");
export const restoreTrash = (id) => send("restore_trash", { id });
// A save's spawn, heights, dimensions and export limits; its map around a centre.
export const worldExportInfo = (id, name) => send("world_export_info", { id, name });
export const worldExportPreview = (id, name, dimensionId, centerX, centerZ, span) =>
  send("world_export_preview", { id, name, dimensionId, centerX, centerZ, span });

// Schematics: an instance's library, files brought in and deleted by name,
// a file's thumbnail and its 3-D mesh (`precise` for the textured one).
export const schematicList = (id) => send("schematic_list", { id });
export const schematicImport = (id, paths) => send("schematic_import", { id, paths });
export const schematicDelete = (id, name) => send("schematic_delete", { id, name });
export const schematicThumbnail = (id, name) => send("schematic_thumbnail", { id, name });
export const schematicPreview = (id, name, precise) => send("schematic_preview", precise ? { id, name, precise: true } : { id, name });

// Cloud saves: this device and its enrolment, the worlds that can be backed
// up, and the service's snapshots listed and deleted by id.
export const backupDevice = () => send("backup_device");
export const backupEnroll = (url, code) => send("backup_enroll", code ? { url, code } : { url });
export const backupWorlds = () => send("backup_worlds");
export const backupIndex = () => send("backup_index");
export const backupDelete = (id) => send("backup_delete", { id });
export const backupStart = (instance, world) => send("backup_start", { instance, world });
export const backupRestore = (instance, id) => send("backup_restore", { instance, id });
