// 原理图: the schematic library of an instance. Its files with their
// thumbnails, bringing files in through the file panel, deleting one, and a
// 3-D view of one file that turns by dragging and zooms with the wheel.
import * as api from "../api.js";
import { errorText } from "../api.js";
import { instanceIn } from "../store.js";
import { coreText, currentLanguage, t } from "../texts.js";
import { closeButton, confirmSheet, field, h, instancePicker, keptStatus, noInstanceYet, setStatus, sheet } from "../ui.js";

const EXTENSIONS = ["schem", "schematic", "litematic"];
const listLine = (instanceId) => keptStatus(`schematics-${instanceId}`);

function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1024 ** 2) return t("{n} MB", { n: (n / 1024 ** 2).toFixed(1) });
  if (n >= 1024) return t("{n} KB", { n: Math.round(n / 1024) });
  return t("{n} 字节", { n });
}

const dateText = (millis) => (Number(millis) > 0 ? new Date(Number(millis)).toLocaleString(currentLanguage()) : "");
const isPng = (url) => typeof url === "string" && url.startsWith("data:image/png;base64,");

// ---- The 3-D view ---------------------------------------------------------

const VERTEX_SHADER = `
attribute vec3 position;
attribute vec4 color;
attribute vec2 uv;
uniform mat4 transform;
varying vec4 shade;
varying vec2 place;
void main() {
  shade = color;
  place = uv;
  gl_Position = transform * vec4(position, 1.0);
}`;
const FRAGMENT_SHADER = `
precision mediump float;
uniform sampler2D atlas;
uniform bool textured;
varying vec4 shade;
varying vec2 place;
void main() {
  vec4 colour = textured ? texture2D(atlas, place) * shade : shade;
  if (colour.a < 0.1) discard;
  gl_FragColor = colour;
}`;

// Bytes per vertex of each mesh layout; six vertices make one face.
const LAYOUTS = { "xyz-rgba16": { stride: 16, color: 12, uv: null }, "xyz-uv-rgba24": { stride: 24, color: 20, uv: 12 } };

function decodeBase64(text) {
  // The engine's own decoder: a mesh can be megabytes, and page scripts run
  // without a compiler.
  if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(String(text ?? ""));
  const binary = atob(String(text ?? ""));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function perspective(fovy, aspect, near, far) {
  const f = 1 / Math.tan(fovy / 2);
  return [f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / (near - far), -1, 0, 0, (2 * far * near) / (near - far), 0];
}

function lookAt(eye, target) {
  const sub = (a, b) => a.map((v, i) => v - b[i]);
  const norm = (a) => { const l = Math.hypot(...a) || 1; return a.map((v) => v / l); };
  const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
  const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const z = norm(sub(eye, target));
  const x = norm(cross([0, 1, 0], z));
  const y = cross(z, x);
  return [x[0], y[0], z[0], 0, x[1], y[1], z[1], 0, x[2], y[2], z[2], 0, -dot(x, eye), -dot(y, eye), -dot(z, eye), 1];
}

function multiply(a, b) {
  const out = new Array(16).fill(0);
  for (let c = 0; c < 4; c++) for (let r = 0; r < 4; r++) for (let k = 0; k < 4; k++) out[c * 4 + r] += a[k * 4 + r] * b[c * 4 + k];
  return out;
}

// The page's background colour as WebGL's clear colour.
function clearColour(element) {
  const probe = h("span", { style: "display:none;color:var(--background)" });
  element.append(probe);
  const parts = getComputedStyle(probe).color.match(/[\d.]+/g)?.map(Number) ?? [243, 245, 248];
  probe.remove();
  return [parts[0] / 255, parts[1] / 255, parts[2] / 255, 1];
}

function compile(gl, kind, source) {
  const shader = gl.createShader(kind);
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  return gl.getShaderParameter(shader, gl.COMPILE_STATUS) ? shader : null;
}

// One WebGL canvas that shows one mesh at a time.
function meshView(canvas) {
  const gl = canvas.getContext("webgl", { antialias: true, preserveDrawingBuffer: true });
  if (!gl) return null;
  const vertex = compile(gl, gl.VERTEX_SHADER, VERTEX_SHADER);
  const fragment = compile(gl, gl.FRAGMENT_SHADER, FRAGMENT_SHADER);
  if (!vertex || !fragment) return null;
  const program = gl.createProgram();
  gl.attachShader(program, vertex);
  gl.attachShader(program, fragment);
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS)) return null;
  const at = { position: gl.getAttribLocation(program, "position"), color: gl.getAttribLocation(program, "color"), uv: gl.getAttribLocation(program, "uv") };
  const transform = gl.getUniformLocation(program, "transform");
  const textured = gl.getUniformLocation(program, "textured");
  const buffer = gl.createBuffer();
  let texture = null;
  let shown = null;  // {count, layout, centre, radius, textured}
  const camera = { yaw: Math.PI / 4, pitch: 0.6, distance: 1 };
  let pending = false;

  const draw = () => {
    pending = false;
    const [r, g, b, a] = clearColour(canvas.parentElement ?? document.body);
    gl.viewport(0, 0, canvas.width, canvas.height);
    gl.clearColor(r, g, b, a);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    if (!shown || shown.count === 0) return;
    const { centre, radius } = shown;
    const d = camera.distance * radius;
    const eye = [centre[0] + d * Math.cos(camera.pitch) * Math.sin(camera.yaw), centre[1] + d * Math.sin(camera.pitch), centre[2] + d * Math.cos(camera.pitch) * Math.cos(camera.yaw)];
    const matrix = multiply(perspective(Math.PI / 4, canvas.width / canvas.height, Math.max(0.05, d - radius * 2), d + radius * 2), lookAt(eye, centre));
    gl.useProgram(program);
    gl.uniformMatrix4fv(transform, false, new Float32Array(matrix));
    gl.uniform1i(textured, shown.textured ? 1 : 0);
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    const layout = shown.layout;
    gl.enableVertexAttribArray(at.position);
    gl.vertexAttribPointer(at.position, 3, gl.FLOAT, false, layout.stride, 0);
    gl.enableVertexAttribArray(at.color);
    gl.vertexAttribPointer(at.color, 4, gl.UNSIGNED_BYTE, true, layout.stride, layout.color);
    if (at.uv >= 0) {
      if (layout.uv === null) {
        gl.disableVertexAttribArray(at.uv);
        gl.vertexAttrib2f(at.uv, 0, 0);
      } else {
        gl.enableVertexAttribArray(at.uv);
        gl.vertexAttribPointer(at.uv, 2, gl.FLOAT, false, layout.stride, layout.uv);
      }
    }
    if (texture) {
      gl.activeTexture(gl.TEXTURE0);
      gl.bindTexture(gl.TEXTURE_2D, texture);
    }
    gl.enable(gl.DEPTH_TEST);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.SRC_ALPHA, gl.ONE_MINUS_SRC_ALPHA);
    gl.drawArrays(gl.TRIANGLES, 0, shown.count);
    canvas.dataset.drawn = String(Number(canvas.dataset.drawn ?? 0) + 1);
  };
  const redraw = () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(draw);
  };

  let drag = null;
  canvas.addEventListener("pointerdown", (event) => {
    drag = { x: event.clientX, y: event.clientY };
    try { canvas.setPointerCapture(event.pointerId); } catch { /* a pointer the page cannot hold */ }
  });
  canvas.addEventListener("pointermove", (event) => {
    if (!drag) return;
    camera.yaw -= (event.clientX - drag.x) * 0.01;
    camera.pitch = Math.max(-1.5, Math.min(1.5, camera.pitch + (event.clientY - drag.y) * 0.01));
    drag = { x: event.clientX, y: event.clientY };
    redraw();
  });
  const endDrag = () => { drag = null; };
  canvas.addEventListener("pointerup", endDrag);
  canvas.addEventListener("pointercancel", endDrag);
  canvas.addEventListener("wheel", (event) => {
    event.preventDefault();
    camera.distance = Math.max(0.3, Math.min(8, camera.distance * Math.exp(event.deltaY * 0.001)));
    redraw();
  }, { passive: false });

  return {
    clear() {
      shown = null;
      redraw();
    },
    // Shows a preview's mesh; false when its layout or its bytes do not fit.
    async show(preview) {
      const layout = LAYOUTS[preview.mesh_format];
      if (!layout) return false;
      const bytes = decodeBase64(preview.mesh_base64);
      if (bytes.length % (layout.stride * 6) !== 0) return false;
      let image = null;
      if (layout.uv !== null) {
        if (!isPng(preview.texture_data_url)) return false;
        image = new Image();
        image.src = preview.texture_data_url;
        try { await image.decode(); } catch { return false; }
      }
      gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
      gl.bufferData(gl.ARRAY_BUFFER, bytes, gl.STATIC_DRAW);
      if (texture) gl.deleteTexture(texture);
      texture = null;
      if (image) {
        texture = gl.createTexture();
        gl.bindTexture(gl.TEXTURE_2D, texture);
        gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, image);
        for (const [name, value] of [[gl.TEXTURE_MIN_FILTER, gl.NEAREST], [gl.TEXTURE_MAG_FILTER, gl.NEAREST], [gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE], [gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE]])
          gl.texParameteri(gl.TEXTURE_2D, name, value);
      }
      const [x, y, z] = (Array.isArray(preview.dimensions) ? preview.dimensions : [1, 1, 1]).map((n) => Number(n) || 1);
      shown = { count: bytes.length / layout.stride, layout, centre: [x / 2, y / 2, z / 2], radius: Math.max(0.5, Math.hypot(x, y, z) / 2), textured: image !== null };
      camera.distance = 2.6;
      canvas.dataset.format = preview.mesh_format;
      redraw();
      return true;
    },
  };
}

function viewer() {
  const title = h("h2", {});
  const canvas = h("canvas", { id: "schematic-canvas", width: 520, height: 360, title: t("拖动旋转，滚轮缩放") });
  const facts = h("p", { class: "muted", dataset: { schematicFacts: "" } });
  const warning = h("p", { class: "muted", dataset: { schematicWarning: "" } });
  const status = h("p", { class: "status", role: "status" });
  const precise = h("button", { type: "button", "data-action": "schematic-precise" }, t("精确"));
  const close = closeButton(t("关闭"), { "data-action": "schematic-view-close" });
  // A dialog over the list, where the player is looking; closed, the list
  // is where it was and the file's 3D 查看 has the focus again.
  let view;
  let current = null;
  let asked = 0;
  let opener = null;

  const open = async (instanceId, name, exact) => {
    const mine = ++asked;
    current = { instanceId, name };
    if (!area.open) {
      opener = document.activeElement;
      area.showModal();
    }
    title.textContent = name;
    precise.disabled = true;
    setStatus(status, exact ? t("正在生成精确模型…") : t("正在生成 3D 模型…"));
    if (view === undefined) view = meshView(canvas);
    if (!view) return setStatus(status, t("这台电脑无法显示 3D 视图（WebGL 不可用）。"), true);
    let preview;
    try {
      preview = await api.schematicPreview(instanceId, name, exact);
    } catch (error) {
      if (mine !== asked) return;
      // A refused exact model leaves the colour one of the same file shown.
      if (!exact) {
        view.clear();
        facts.textContent = "";
        warning.textContent = "";
      }
      precise.disabled = false;
      return setStatus(status, errorText(error), true);
    }
    if (mine !== asked) return;
    if (!(await view.show(preview))) {
      view.clear();
      facts.textContent = "";
      warning.textContent = "";
      precise.disabled = false;
      return setStatus(status, t("模型数据无法读取。"), true);
    }
    if (mine !== asked) return;
    const [x, y, z] = Array.isArray(preview.dimensions) ? preview.dimensions : ["?", "?", "?"];
    facts.textContent = t("{x} × {y} × {z} 格 · {blocks} 个方块", { x, y, z, blocks: preview.blocks });
    warning.textContent = coreText(String(preview.warning ?? ""));
    precise.disabled = preview.precise === true;
    precise.setAttribute("aria-pressed", String(preview.precise === true));
    area.dataset.precise = String(preview.precise === true);
    setStatus(status, "");
  };
  precise.addEventListener("click", () => current && open(current.instanceId, current.name, true));
  const area = sheet("schematic-viewer", title, [h("div", { class: "schematic-stage" }, canvas, h("div", { class: "stack schematic-side" }, facts, warning, h("div", { class: "actions wrap" }, precise, close))), status], {
    wide: true,
    kept: true,
    onClose: () => {
      asked++;
      current = null;
      if (opener?.isConnected) opener.focus({ preventScroll: true });
      opener = null;
    },
  });
  return {
    area,
    open: (instanceId, name) => open(instanceId, name, false),
    // The file shown was deleted: the view goes with it.
    forget(name) {
      if (current?.name !== name) return;
      area.close();
    },
  };
}

// ---- The library ------------------------------------------------------------

function confirmDelete(instanceId, name, done) {
  confirmSheet("delete-schematic", t("删除原理图 {name}", { name }), t("原理图“{name}”将从这个实例的 schematics 文件夹中永久删除，无法恢复。", { name }), {
    action: "confirm-schematic-delete",
    act: () => api.schematicDelete(instanceId, name),
    done,
  });
}

function library(instance, shown) {
  const instanceId = instance.id;
  const status = listLine(instanceId);
  const rows = h("div", { id: "schematic-rows" });
  const runningNote = h("p", { class: "schematic-running", role: "status", dataset: { schematicRunning: "" }, hidden: true }, t("游戏正在运行：请先保存并退出游戏，再导入或删除原理图。"));
  const errors = h("ul", { class: "schematic-errors", dataset: { importErrors: "" } });
  const importButton = h("button", { type: "button", class: "primary", "data-action": "schematic-import" }, t("导入"));
  let asked = 0;

  // One thumbnail at a time, in list order; a newer listing stops the walk.
  const thumbnails = async (mine, entries, limitsOf) => {
    for (const entry of entries) {
      if (mine !== asked) return;
      const row = [...rows.querySelectorAll("[data-schematic]")].find((r) => r.dataset.schematic === entry.name);
      if (!row) continue;
      const picture = row.querySelector(".schematic-thumb");
      const note = row.querySelector("[data-thumb-reason]");
      if (!(Number(entry.bytes) > 0)) continue;
      // A limit shows where a file meets it: in that file's row.
      if (Number(entry.bytes) > Number(limitsOf?.thumbnail_max_bytes ?? Infinity)) {
        note.textContent = t("文件大于缩略图的上限 {size}，不显示缩略图。", { size: sizeText(limitsOf.thumbnail_max_bytes) });
        continue;
      }
      let answer;
      try {
        answer = await api.schematicThumbnail(instanceId, entry.name);
      } catch (error) {
        if (mine === asked) note.textContent = errorText(error);
        continue;
      }
      if (mine !== asked) return;
      if (isPng(answer?.thumbnail_data_url)) {
        const image = h("img", { class: "schematic-thumb", src: answer.thumbnail_data_url, alt: t("{name} 的缩略图", { name: entry.name }), dataset: { thumbnail: entry.name } });
        picture.replaceWith(image);
      }
      if (typeof answer?.reason === "string" && answer.reason) note.textContent = coreText(answer.reason);
      const view = row.querySelector("[data-view-schematic]");
      if (view && answer?.previewable === false) view.disabled = true;
    }
  };

  const row = (entry, running) => {
    const name = String(entry.name ?? "");
    const facts = [sizeText(entry.bytes), `.${entry.format ?? ""}`, dateText(entry.modified)].filter(Boolean).join(" · ");
    const view = h("button", { type: "button", dataset: { viewSchematic: name }, disabled: entry.previewable !== true, onclick: () => shown.open(instanceId, name) }, t("3D 查看"));
    const remove = h("button", { type: "button", class: "danger", dataset: { deleteSchematic: name }, disabled: running,
      title: running ? t("游戏正在运行：请先保存并退出游戏，再导入或删除原理图。") : undefined,
      onclick: () => confirmDelete(instanceId, name, () => {
        setStatus(status, t("已删除 {name}", { name }));
        shown.forget(name);
        refresh();
      }) }, t("删除"));
    return h("li", { class: "item schematic", dataset: { schematic: name } },
      h("span", { class: "schematic-thumb blank", "aria-hidden": "true" }),
      h("div", { class: "schematic-text" }, h("span", { class: "name" }, name), h("span", { class: "muted" }, facts),
        entry.reason ? h("span", { class: "muted", dataset: { schematicReason: "" } }, coreText(String(entry.reason))) : null,
        h("span", { class: "muted", dataset: { thumbReason: "" } })),
      h("div", { class: "actions wrap" }, view, remove));
  };

  const refresh = async () => {
    const mine = ++asked;
    let listing;
    try {
      listing = await api.schematicList(instanceId);
    } catch (error) {
      if (mine === asked) setStatus(status, errorText(error), true);
      return;
    }
    if (mine !== asked) return;
    const running = listing?.running === true;
    const entries = Array.isArray(listing?.items) ? listing.items : [];
    importButton.disabled = running;
    runningNote.hidden = !running;
    rows.replaceChildren(entries.length
      ? h("ul", { class: "rows schematics" }, entries.map((entry) => row(entry, running)))
      : h("p", { class: "muted" }, t("这个实例还没有原理图：用“导入”加入 .schem、.schematic 或 .litematic 文件。")));
    thumbnails(mine, entries, listing?.limits);
  };

  importButton.addEventListener("click", async () => {
    setStatus(status, "");
    errors.replaceChildren();
    let chosen;
    try {
      chosen = await api.choosePath({ title: t("选择原理图"), multiple: true, filters: [{ name: t("原理图"), extensions: EXTENSIONS.flatMap((e) => [e, e.toUpperCase()]) }] });
    } catch (error) {
      return setStatus(status, errorText(error), true);
    }
    const paths = (Array.isArray(chosen) ? chosen : [chosen]).filter((p) => typeof p === "string" && p);
    if (paths.length === 0) return;
    importButton.disabled = true;
    try {
      const answer = await api.schematicImport(instanceId, paths);
      const failed = Array.isArray(answer?.errors) ? answer.errors : [];
      setStatus(status, t("已导入 {n} 个原理图", { n: Number(answer?.imported) || 0 }), failed.length > 0);
      errors.replaceChildren(...failed.map((line) => h("li", {}, coreText(String(line)))));
    } catch (error) {
      setStatus(status, errorText(error), true);
    } finally {
      importButton.disabled = false;
      refresh();
    }
  });

  refresh();
  return h("section", { class: "stack", id: "schematic-library", dataset: { instance: instanceId } },
    h("div", { class: "pane-head" }, h("h2", {}, t("原理图文件")), h("div", { class: "actions" }, importButton)),
    runningNote, status, errors, rows);
}

function render(app) {
  const root = document.getElementById("schematics-page");
  if (!root) return;
  const list = app.snapshot?.instances ?? [];
  const selected = instanceIn(list);
  if (!selected) return root.replaceChildren(...noInstanceYet(t("原理图")));
  const picker = instancePicker("schematics-instance", list, () => render(app));
  const instance = list.find((i) => i.id === selected);
  const shown = viewer();
  root.replaceChildren(h("h1", {}, t("原理图")), h("div", { class: "actions wrap" }, field(t("所选实例"), picker)),
    library(instance, shown), shown.area);
}

export default {
  name: "schematics",
  title: "原理图",
  mount(main, app) {
    main.append(h("section", { class: "page-body", id: "schematics-page" }));
    render(app);
  },
  // The list reads the folder when the page opens; the view keeps its file.
  // A page drawn before the instances were read, or on another one, is drawn again.
  render(app) {
    if (document.getElementById("schematic-library")?.dataset.instance !== (instanceIn(app.snapshot?.instances) ?? undefined)) render(app);
  },
};
