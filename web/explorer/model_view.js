// @ts-check
// Graphics objects and setup models in 3D, with WebGL2: drawing polygons and physics
// polygons (each shown or hidden), filled or as wire frames, orbited with the pointer and
// zoomed with the wheel. A setup model places each part's graphics object by its default
// placement frame.
//
// A hand-written view is enough here: flat-shaded triangles and lines under one camera need
// two small shaders, where a scene library would add a megabyte to every page load.

/** @typedef {{origin: number[], normal: number[]}} Vertex */
/** @typedef {{vertex_ids: number[]}} Polygon */
/** @typedef {{origin: number[], orientation: number[]}} Frame */

/**
 * Triangles (fans over each polygon) and edges of one polygon set, in model space.
 * Polygons naming a vertex the object does not have are skipped, as a renderer must.
 * @typedef {{triangles: number[], edges: number[]}} Mesh
 */

/** Whether a triangle encloses any area (its two edges from `a` are not parallel). @param {number[]} a @param {number[]} b @param {number[]} c */
function hasArea(a, b, c) {
  const [ux, uy, uz] = [b[0] - a[0], b[1] - a[1], b[2] - a[2]];
  const [vx, vy, vz] = [c[0] - a[0], c[1] - a[1], c[2] - a[2]];
  return uy * vz - uz * vy !== 0 || uz * vx - ux * vz !== 0 || ux * vy - uy * vx !== 0;
}

/** @param {Record<string, any>} gfx @param {'polygons' | 'physics_polygons'} set @param {(p: number[]) => number[]} place */
function meshOf(gfx, set, place) {
  /** @type {Map<number, number[]>} */
  const positions = new Map(gfx.vertices.map((/** @type {Vertex & {key: number}} */ v) => [v.key, place(v.origin)]));
  /** @type {Mesh} */
  const mesh = { triangles: [], edges: [] };
  for (const polygon of /** @type {Polygon[]} */ (gfx[set])) {
    const corners = polygon.vertex_ids.map((k) => positions.get(k));
    if (corners.length < 3 || corners.some((c) => !c)) continue;
    const points = /** @type {number[][]} */ (corners);
    // A polygon whose corners all lie on one point or one line draws no pixel, filled or as a
    // wire frame: it is left out, so a model made only of such polygons says it has nothing to draw.
    const fan = [];
    for (let i = 1; i + 1 < points.length; ++i) if (hasArea(points[0], points[i], points[i + 1])) fan.push(...points[0], ...points[i], ...points[i + 1]);
    if (fan.length === 0) continue;
    mesh.triangles.push(...fan);
    points.forEach((p, i) => mesh.edges.push(...p, ...points[(i + 1) % points.length]));
  }
  return mesh;
}

/** Rotates by a quaternion (w, x, y, z), normalised first, then moves by `origin`. @param {Frame} frame @param {number[]} scale */
export function framePlacer(frame, scale = [1, 1, 1]) {
  const [qw, qx, qy, qz] = frame.orientation;
  const length = Math.hypot(qw, qx, qy, qz) || 1;
  const [w, x, y, z] = [qw / length, qx / length, qy / length, qz / length];
  return (/** @type {number[]} */ p) => {
    const [px, py, pz] = [p[0] * scale[0], p[1] * scale[1], p[2] * scale[2]];
    // v' = v + 2w(q x v) + 2 q x (q x v)
    const cx = y * pz - z * py, cy = z * px - x * pz, cz = x * py - y * px;
    const dx = y * cz - z * cy, dy = z * cx - x * cz, dz = x * cy - y * cx;
    return [px + 2 * (w * cx + dx) + frame.origin[0], py + 2 * (w * cy + dy) + frame.origin[1], pz + 2 * (w * cz + dz) + frame.origin[2]];
  };
}

/**
 * The geometry of graphics objects, each placed; counts as the decoder gives them.
 * @param {{gfx: Record<string, any>, place: (p: number[]) => number[]}[]} parts
 */
export function buildGeometry(parts) {
  const drawing = { triangles: /** @type {number[]} */ ([]), edges: /** @type {number[]} */ ([]) };
  const physics = { triangles: /** @type {number[]} */ ([]), edges: /** @type {number[]} */ ([]) };
  const counts = { vertices: 0, polygons: 0, physicsPolygons: 0 };
  for (const { gfx, place } of parts) {
    for (const [target, set] of /** @type {const} */ ([[drawing, 'polygons'], [physics, 'physics_polygons']])) {
      const mesh = meshOf(gfx, set, place);
      target.triangles.push(...mesh.triangles);
      target.edges.push(...mesh.edges);
    }
    counts.vertices += gfx.vertices.length;
    counts.polygons += gfx.polygons.length;
    counts.physicsPolygons += gfx.physics_polygons.length;
  }
  return { drawing, physics, counts };
}

const VERTEX_SHADER = `#version 300 es
in vec3 position;
in vec3 normal;
uniform mat4 viewProjection;
out vec3 vNormal;
void main() { vNormal = normal; gl_Position = viewProjection * vec4(position, 1.0); }`;
const FRAGMENT_SHADER = `#version 300 es
precision mediump float;
in vec3 vNormal;
uniform vec4 colour;
uniform float lit;
out vec4 outColour;
void main() {
  float light = 0.35 + 0.65 * abs(dot(normalize(vNormal), normalize(vec3(0.4, 0.7, 0.6))));
  outColour = vec4(colour.rgb * mix(1.0, light, lit), colour.a);
}`;

/** @param {WebGL2RenderingContext} gl @param {number} kind @param {string} source */
function compile(gl, kind, source) {
  const shader = /** @type {WebGLShader} */ (gl.createShader(kind));
  gl.shaderSource(shader, source);
  gl.compileShader(shader);
  if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(shader) ?? 'shader');
  return shader;
}

/** Flat normals: each triangle's own, repeated for its three corners. @param {number[]} t */
function flatNormals(t) {
  const normals = new Float32Array(t.length);
  for (let i = 0; i + 8 < t.length; i += 9) {
    const ux = t[i + 3] - t[i], uy = t[i + 4] - t[i + 1], uz = t[i + 5] - t[i + 2];
    const vx = t[i + 6] - t[i], vy = t[i + 7] - t[i + 1], vz = t[i + 8] - t[i + 2];
    const n = [uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx];
    for (let k = 0; k < 3; ++k) normals.set(n, i + 3 * k);
  }
  return normals;
}

/** Column-major perspective times look-at from an orbit around `centre`. */
function viewProjection(/** @type {number} */ aspect, /** @type {number[]} */ centre, /** @type {number} */ distance, /** @type {number} */ yaw, /** @type {number} */ pitch) {
  const eye = [centre[0] + distance * Math.cos(pitch) * Math.sin(yaw), centre[1] + distance * Math.sin(pitch), centre[2] + distance * Math.cos(pitch) * Math.cos(yaw)];
  const f = normalise([centre[0] - eye[0], centre[1] - eye[1], centre[2] - eye[2]]);
  const s = normalise([f[1] * 0 - f[2] * 1, f[2] * 0 - f[0] * 0, f[0] * 1 - f[1] * 0]);
  const u = [s[1] * f[2] - s[2] * f[1], s[2] * f[0] - s[0] * f[2], s[0] * f[1] - s[1] * f[0]];
  const view = [s[0], u[0], -f[0], 0, s[1], u[1], -f[1], 0, s[2], u[2], -f[2], 0, -dot(s, eye), -dot(u, eye), dot(f, eye), 1];
  const near = distance / 100, far = distance * 10, t = 1 / Math.tan(Math.PI / 8);
  const projection = [t / aspect, 0, 0, 0, 0, t, 0, 0, 0, 0, (far + near) / (near - far), -1, 0, 0, (2 * far * near) / (near - far), 0];
  const out = new Float32Array(16);
  for (let c = 0; c < 4; ++c) for (let r = 0; r < 4; ++r) for (let k = 0; k < 4; ++k) out[c * 4 + r] += projection[k * 4 + r] * view[c * 4 + k];
  return out;
}
const dot = (/** @type {number[]} */ a, /** @type {number[]} */ b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
const normalise = (/** @type {number[]} */ v) => {
  const l = Math.hypot(v[0], v[1], v[2]) || 1;
  return [v[0] / l, v[1] / l, v[2] / l];
};

export class ModelView {
  /** @param {HTMLCanvasElement} canvas */
  constructor(canvas) {
    this.canvas = canvas;
    // Kept after drawing so that tests and screenshots can read what was drawn.
    const gl = canvas.getContext('webgl2', { preserveDrawingBuffer: true, antialias: true });
    if (!gl) throw new Error('this browser has no WebGL2');
    this.gl = gl;
    const program = /** @type {WebGLProgram} */ (gl.createProgram());
    gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, VERTEX_SHADER));
    gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, FRAGMENT_SHADER));
    gl.linkProgram(program);
    this.program = program;
    this.options = { drawing: true, physics: true, wireframe: false };
    this.orbit = { yaw: 0.6, pitch: 0.4, zoom: 1 };
    this.centre = [0, 0, 0];
    this.radius = 1;
    /** @type {{vao: WebGLVertexArrayObject, count: number, mode: number, colour: number[], lit: number}[]} */
    this.batches = [];
    this.wire();
  }

  wire() {
    let dragging = false;
    this.canvas.addEventListener('pointerdown', (event) => {
      dragging = true;
      this.canvas.setPointerCapture(event.pointerId);
    });
    this.canvas.addEventListener('pointerup', () => (dragging = false));
    this.canvas.addEventListener('pointermove', (event) => {
      if (!dragging) return;
      this.orbit.yaw -= event.movementX * 0.01;
      this.orbit.pitch = Math.max(-1.5, Math.min(1.5, this.orbit.pitch + event.movementY * 0.01));
      this.draw();
    });
    this.canvas.addEventListener('wheel', (event) => {
      event.preventDefault();
      this.orbit.zoom = Math.max(0.1, Math.min(20, this.orbit.zoom * Math.exp(event.deltaY * 0.001)));
      this.draw();
    }, { passive: false });
  }

  /** @param {ReturnType<typeof buildGeometry>} geometry */
  show(geometry) {
    this.geometry = geometry;
    const all = [...geometry.drawing.triangles, ...geometry.physics.triangles, ...geometry.drawing.edges, ...geometry.physics.edges];
    const low = [Infinity, Infinity, Infinity], high = [-Infinity, -Infinity, -Infinity];
    for (let i = 0; i < all.length; i += 3) for (let k = 0; k < 3; ++k) {
      low[k] = Math.min(low[k], all[i + k]);
      high[k] = Math.max(high[k], all[i + k]);
    }
    this.centre = all.length ? low.map((l, k) => (l + high[k]) / 2) : [0, 0, 0];
    this.radius = all.length ? Math.max(1e-3, Math.hypot(high[0] - low[0], high[1] - low[1], high[2] - low[2]) / 2) : 1;
    this.orbit.zoom = 1;
    this.upload();
    this.draw();
  }

  upload() {
    const { gl } = this;
    const geometry = /** @type {ReturnType<typeof buildGeometry>} */ (this.geometry);
    const batch = (/** @type {number[]} */ points, /** @type {number} */ mode, /** @type {number[]} */ colour, /** @type {number} */ lit) => {
      const vao = /** @type {WebGLVertexArrayObject} */ (gl.createVertexArray());
      gl.bindVertexArray(vao);
      for (const [name, data] of /** @type {const} */ ([['position', new Float32Array(points)], ['normal', mode === gl.TRIANGLES ? flatNormals(points) : new Float32Array(points.length)]])) {
        const at = gl.getAttribLocation(this.program, name);
        gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
        gl.bufferData(gl.ARRAY_BUFFER, data, gl.STATIC_DRAW);
        gl.enableVertexAttribArray(at);
        gl.vertexAttribPointer(at, 3, gl.FLOAT, false, 0, 0);
      }
      return { vao, count: points.length / 3, mode, colour, lit };
    };
    this.batches = [
      { set: 'drawing', wire: false, ...batch(geometry.drawing.triangles, gl.TRIANGLES, [0.36, 0.56, 0.86, 1], 1) },
      { set: 'drawing', wire: true, ...batch(geometry.drawing.edges, gl.LINES, [0.2, 0.4, 0.8, 1], 0) },
      { set: 'physics', wire: false, ...batch(geometry.physics.triangles, gl.TRIANGLES, [0.92, 0.55, 0.2, 0.55], 1) },
      { set: 'physics', wire: true, ...batch(geometry.physics.edges, gl.LINES, [0.9, 0.45, 0.1, 1], 0) },
    ];
  }

  draw() {
    const { gl, canvas } = this;
    const width = canvas.clientWidth || 400, height = canvas.clientHeight || 300;
    canvas.width = width;
    canvas.height = height;
    gl.viewport(0, 0, width, height);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    gl.enable(gl.DEPTH_TEST);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.SRC_ALPHA, gl.ONE_MINUS_SRC_ALPHA);
    gl.useProgram(this.program);
    const distance = (this.radius / Math.tan(Math.PI / 8)) * 1.2 * this.orbit.zoom;
    gl.uniformMatrix4fv(gl.getUniformLocation(this.program, 'viewProjection'), false, viewProjection(width / height, this.centre, distance, this.orbit.yaw, this.orbit.pitch));
    for (const b of /** @type {any[]} */ (this.batches)) {
      if (!this.options[/** @type {'drawing' | 'physics'} */ (b.set)] || b.wire !== this.options.wireframe || !b.count) continue;
      gl.uniform4fv(gl.getUniformLocation(this.program, 'colour'), b.colour);
      gl.uniform1f(gl.getUniformLocation(this.program, 'lit'), b.lit);
      gl.bindVertexArray(b.vao);
      gl.drawArrays(b.mode, 0, b.count);
    }
  }
}
