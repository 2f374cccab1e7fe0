// Placeholder UI of Velmora: the start page, with the product name and the
// program version, a title bar for the undecorated window, the answers to
// what the native side waits for, the data-migration splash
// (#/migration-splash) and the pop-up of one push run (#/push-popup/{run id}).
// It speaks only through the bridge the shell injects as window.__VL__:
//   invoke(cmd, args) -> Promise, listen(event, cb) -> Promise<unlisten>,
//   emit(event, payload).
// Opened outside the program (no bridge) it still renders, without the
// native parts.

const bridge = window.__VL__ ?? null;
const root = document.getElementById("root");

function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
}

function invoke(cmd, args = {}) {
    if (!bridge) return Promise.reject(new Error("no native bridge"));
    return bridge.invoke(cmd, args);
}

function listen(event, handler) {
    if (!bridge) return Promise.resolve(() => {});
    return bridge.listen(event, handler);
}

function titleBar() {
    const bar = element("header", "titlebar");
    bar.append(element("span", "titlebar-name", "Velmora"));
    const buttons = element("div", "titlebar-buttons");
    for (const [label, cmd, text] of [
        ["最小化", "plugin:window|minimize", "–"],
        ["最大化", "plugin:window|toggle_maximize", "□"],
        ["关闭", "plugin:window|close", "×"],
    ]) {
        const button = element("button", "titlebar-button", text);
        button.type = "button";
        button.title = label;
        button.setAttribute("aria-label", label);
        button.addEventListener("click", () => invoke(cmd).catch(() => {}));
        buttons.append(button);
    }
    bar.append(buttons);
    // Without native decorations the page moves the window itself.
    bar.addEventListener("mousedown", (e) => {
        if (e.button === 0 && !e.target.closest("button")) {
            invoke("plugin:window|start_dragging").catch(() => {});
        }
    });
    return bar;
}

function renderHome() {
    const main = element("main", "home");
    main.append(element("h1", "product", "Velmora"), element("p", "tagline", "笔记"));
    const version = element("p", "version", "");
    main.append(version);
    root.replaceChildren(titleBar(), main);

    invoke("plugin:app|version")
        .then((v) => {
            version.textContent = `版本 ${v}`;
        })
        .catch(() => {});

    answerNativeRequests();
}

// The native side waits for the main window's page on these. Without screens
// there are no drafts to save and no exit sync to run, so a request to quit
// ends the program at once; a question for the user (the import the model
// asked for) is declined rather than left to wait.
const DECLINED_IMPORT = {
    status: "unavailable",
    message: "当前界面无法显示导入预览，导入未执行",
};

function answerNativeRequests() {
    if (!bridge || bridge.label !== "main") return;
    const quit = () => invoke("plugin:process|exit", { code: 0 }).catch(() => {});
    // The shell holds a close of the main window back until the page has
    // answered; then the page ends the program itself.
    listen("app:close-requested", (e) => {
        bridge.emit("app:close-ack", e.payload ?? null);
        quit();
    });
    // "退出" in the tray: the same way out, without the window's close.
    listen("tray:request-exit", quit);
    listen("ai:import-request", (e) => {
        const requestId = e.payload?.requestId;
        if (typeof requestId !== "string") return;
        invoke("ai_resolve_import", { requestId, outcome: DECLINED_IMPORT }).catch(() => {});
    });
}

function renderMigrationSplash() {
    const box = element("main", "splash");
    const title = element("p", "splash-title", "正在迁移数据…");
    const bar = element("div", "progress");
    const fill = element("div", "progress-fill");
    bar.append(fill);
    const percent = element("p", "splash-percent", "0%");
    const message = element("p", "splash-message", "");
    box.append(title, bar, percent, message);
    root.replaceChildren(box);

    listen("data_dir:migrate_progress", (e) => {
        const p = e.payload ?? {};
        let ratio = 0;
        if (p.bytesTotal > 0) ratio = p.bytesDone / p.bytesTotal;
        else if (p.itemTotal > 0) ratio = p.itemIndex / p.itemTotal;
        if (p.phase === "done") ratio = 1;
        const shown = Math.max(0, Math.min(100, Math.floor(ratio * 100)));
        fill.style.width = `${shown}%`;
        percent.textContent = `${shown}%`;
        message.textContent = p.message ?? "";
        box.classList.toggle("failed", p.phase === "error");
    });
}

// One push run: the job's name, when it ran, and the answer (or the error)
// as the run history keeps it. The window has no frame: the bar moves it
// and closes it.
function renderPushPopup(runId) {
    const bar = element("header", "titlebar");
    const name = element("span", "titlebar-name", "定时推送");
    bar.append(name);
    const close = element("button", "titlebar-button", "×");
    close.type = "button";
    close.title = "关闭";
    close.setAttribute("aria-label", "关闭");
    close.addEventListener("click", () => invoke("plugin:window|close").catch(() => {}));
    bar.append(close);
    bar.addEventListener("mousedown", (e) => {
        if (e.button === 0 && !e.target.closest("button")) {
            invoke("plugin:window|start_dragging").catch(() => {});
        }
    });
    const box = element("main", "push-popup");
    const meta = element("p", "push-meta", "");
    const content = element("div", "push-content", "加载中…");
    box.append(meta, content);
    root.replaceChildren(bar, box);

    invoke("get_push_popup_data", { logId: runId })
        .then((data) => {
            name.textContent = data.name;
            meta.textContent = data.status === "success" ? data.run_at : `${data.run_at} · 生成失败`;
            box.classList.toggle("failed", data.status !== "success");
            content.textContent = data.content;
        })
        .catch((e) => {
            content.textContent = String(e);
            box.classList.add("failed");
        });
}

const pushPopup = /^#\/push-popup\/(\d+)$/.exec(location.hash);
if (location.hash === "#/migration-splash") {
    renderMigrationSplash();
} else if (pushPopup) {
    renderPushPopup(Number(pushPopup[1]));
} else {
    renderHome();
}
