// The live graph: every shown node is one point of a single points geometry and every edge a
// segment of a single line geometry, so 10,000 nodes cost two draw calls and no DOM. Frames are
// drawn on demand (a camera move, new records, a resize). Picking projects the points on the
// CPU, so hover and click work the same on the WebGL renderer and on the 2D canvas used where
// the machine has no WebGL.
import * as THREE from 'three';
import { OrbitControls } from 'three/examples/jsm/controls/OrbitControls.js';
import { useEffect, useMemo, useRef, useState } from 'react';
import { useText } from '../i18n/TextProvider';
import { mark } from './timing';
import { colourOf, layout3d, levelOfDetail, sizeOf, type Folded, type GEdge, type GNode } from './model';

const MAX_EDGES_DRAWN = 40_000;
const PICK_RADIUS_PX = 10;

interface Scene {
  ids: string[]; // point i is node ids[i]; folded markers have ids "" after the shown nodes
  positions: Float32Array;
  colours: Float32Array;
  sizes: Float32Array;
  segments: Float32Array;
  radius: number;
}

function buildScene(nodes: readonly GNode[], edges: readonly GEdge[], deg: ReadonlyMap<string, number>): Scene & { shown: number; folded: Folded[] } {
  const { shown, folded } = levelOfDetail(nodes, deg);
  const { positions: placed, centres } = layout3d(nodes);
  const count = shown.length + folded.length;
  const positions = new Float32Array(count * 3);
  const colours = new Float32Array(count * 3);
  const sizes = new Float32Array(count);
  const ids: string[] = [];
  const colour = new THREE.Color();
  let radius = 1;
  shown.forEach((n, i) => {
    const p = placed.get(n.id)!;
    positions.set([p.x, p.y, p.z], i * 3);
    colour.setStyle(colourOf(n.type));
    colours.set([colour.r, colour.g, colour.b], i * 3);
    sizes[i] = sizeOf(deg.get(n.id) ?? 0);
    ids.push(n.id);
    radius = Math.max(radius, Math.hypot(p.x, p.y, p.z));
  });
  folded.forEach((f, j) => {
    const i = shown.length + j;
    const c = centres.get(f.type) ?? { x: 0, y: 0, z: 0 };
    positions.set([c.x, c.y, c.z], i * 3);
    colour.setStyle(colourOf(f.type));
    colours.set([colour.r, colour.g, colour.b], i * 3);
    sizes[i] = 4 + Math.log10(1 + f.count) * 3;
    ids.push('');
  });
  const index = new Map<string, number>();
  shown.forEach((n, i) => index.set(n.id, i));
  const seg: number[] = [];
  for (const e of edges) {
    if (seg.length >= MAX_EDGES_DRAWN * 6) break;
    const a = index.get(e.from);
    const b = index.get(e.to);
    if (a === undefined || b === undefined || a === b) continue;
    seg.push(positions[a * 3]!, positions[a * 3 + 1]!, positions[a * 3 + 2]!, positions[b * 3]!, positions[b * 3 + 1]!, positions[b * 3 + 2]!);
  }
  return { ids, positions, colours, sizes, segments: new Float32Array(seg), radius, shown: shown.length, folded };
}

export function hasWebGL(): boolean {
  try {
    const c = document.createElement('canvas');
    const gl = c.getContext('webgl2') ?? c.getContext('webgl');
    // the probe's context is handed back at once: a page may hold only a few
    gl?.getExtension('WEBGL_lose_context')?.loseContext();
    return !!gl;
  } catch {
    return false;
  }
}

const VERTEX = `
attribute float size;
attribute vec3 colour;
varying vec3 vColour;
uniform float scale;
void main() {
  vColour = colour;
  vec4 mv = modelViewMatrix * vec4(position, 1.0);
  gl_PointSize = max(2.0, size * scale / -mv.z);
  gl_Position = projectionMatrix * mv;
}`;
const FRAGMENT = `
varying vec3 vColour;
void main() {
  vec2 d = gl_PointCoord - vec2(0.5);
  if (dot(d, d) > 0.25) discard;
  gl_FragColor = vec4(vColour, 1.0);
}`;

interface Painter {
  draw(scene: Scene, camera: THREE.PerspectiveCamera, width: number, height: number, selected: number): void;
  dispose(): void;
}

// WebGL: one Points and one LineSegments object, rebuilt when the records change.
function webglPainter(canvas: HTMLCanvasElement): Painter {
  // No multisampling: a software renderer (no GPU) pays for it on every frame.
  const renderer = new THREE.WebGLRenderer({ canvas, antialias: false });
  renderer.setPixelRatio(Math.min(2, window.devicePixelRatio || 1));
  renderer.setClearColor(0x0f172a, 1);
  const scene3 = new THREE.Scene();
  const material = new THREE.ShaderMaterial({ vertexShader: VERTEX, fragmentShader: FRAGMENT, uniforms: { scale: { value: 600 } } });
  const lineMaterial = new THREE.LineBasicMaterial({ color: 0x94a3b8, transparent: true, opacity: 0.25 });
  const ringMaterial = new THREE.PointsMaterial({ color: 0xffffff, size: 14, sizeAttenuation: false });
  let points: THREE.Points | null = null;
  let lines: THREE.LineSegments | null = null;
  const ring = new THREE.Points(new THREE.BufferGeometry(), ringMaterial);
  ring.renderOrder = -1;
  scene3.add(ring);
  let built: Scene | null = null;
  // The shaders are compiled while the records are still on their way.
  const warm = new THREE.Points(new THREE.BufferGeometry(), material);
  scene3.add(warm, new THREE.LineSegments(new THREE.BufferGeometry(), lineMaterial));
  renderer.compile(scene3, new THREE.PerspectiveCamera());
  return {
    draw(s, camera, width, height, selected) {
      renderer.setSize(width, height, false);
      if (built !== s) {
        if (points) {
          scene3.remove(points);
          points.geometry.dispose();
        }
        if (lines) {
          scene3.remove(lines);
          lines.geometry.dispose();
        }
        const g = new THREE.BufferGeometry();
        g.setAttribute('position', new THREE.BufferAttribute(s.positions, 3));
        g.setAttribute('colour', new THREE.BufferAttribute(s.colours, 3));
        g.setAttribute('size', new THREE.BufferAttribute(s.sizes, 1));
        points = new THREE.Points(g, material);
        const lg = new THREE.BufferGeometry();
        lg.setAttribute('position', new THREE.BufferAttribute(s.segments, 3));
        lines = new THREE.LineSegments(lg, lineMaterial);
        scene3.add(lines, points);
        built = s;
      }
      material.uniforms.scale!.value = height * 2;
      ring.geometry.dispose();
      ring.geometry = new THREE.BufferGeometry();
      if (selected >= 0) ring.geometry.setAttribute('position', new THREE.BufferAttribute(s.positions.slice(selected * 3, selected * 3 + 3), 3));
      renderer.render(scene3, camera);
    },
    dispose() {
      points?.geometry.dispose();
      lines?.geometry.dispose();
      ring.geometry.dispose();
      material.dispose();
      lineMaterial.dispose();
      ringMaterial.dispose();
      // the context stays with its canvas (a remount in development reuses it) and goes with it
      renderer.dispose();
    },
  };
}

// Projects point i into canvas pixels, or null when it lies behind the camera.
function projector(camera: THREE.PerspectiveCamera, width: number, height: number) {
  const v = new THREE.Vector3();
  return (positions: Float32Array, i: number): { x: number; y: number; depth: number } | null => {
    v.set(positions[i * 3]!, positions[i * 3 + 1]!, positions[i * 3 + 2]!).project(camera);
    if (v.z < -1 || v.z > 1) return null;
    return { x: ((v.x + 1) / 2) * width, y: ((1 - v.y) / 2) * height, depth: v.z };
  };
}

// No WebGL: the same points and segments on a 2D canvas.
function canvasPainter(canvas: HTMLCanvasElement): Painter {
  const ctx = canvas.getContext('2d');
  return {
    draw(s, camera, width, height, selected) {
      if (!ctx) return;
      const ratio = Math.min(2, window.devicePixelRatio || 1);
      if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
        canvas.width = Math.round(width * ratio);
        canvas.height = Math.round(height * ratio);
      }
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      ctx.fillStyle = '#0f172a';
      ctx.fillRect(0, 0, width, height);
      const at = projector(camera, width, height);
      const count = s.ids.length;
      const xy = new Float32Array(count * 2);
      const visible = new Uint8Array(count);
      for (let i = 0; i < count; i++) {
        const p = at(s.positions, i);
        if (!p) continue;
        xy[i * 2] = p.x;
        xy[i * 2 + 1] = p.y;
        visible[i] = 1;
      }
      const sv = new THREE.Vector3();
      ctx.strokeStyle = 'rgba(148,163,184,0.25)';
      ctx.lineWidth = 1;
      ctx.beginPath();
      for (let k = 0; k + 5 < s.segments.length; k += 6) {
        sv.set(s.segments[k]!, s.segments[k + 1]!, s.segments[k + 2]!).project(camera);
        const ax = ((sv.x + 1) / 2) * width;
        const ay = ((1 - sv.y) / 2) * height;
        sv.set(s.segments[k + 3]!, s.segments[k + 4]!, s.segments[k + 5]!).project(camera);
        ctx.moveTo(ax, ay);
        ctx.lineTo(((sv.x + 1) / 2) * width, ((1 - sv.y) / 2) * height);
      }
      ctx.stroke();
      const dist = camera.position.length() || 1;
      for (let i = 0; i < count; i++) {
        if (!visible[i]) continue;
        const r = Math.max(1.5, (s.sizes[i]! * height) / dist);
        ctx.fillStyle = `rgb(${Math.round(s.colours[i * 3]! * 255)},${Math.round(s.colours[i * 3 + 1]! * 255)},${Math.round(s.colours[i * 3 + 2]! * 255)})`;
        ctx.beginPath();
        ctx.arc(xy[i * 2]!, xy[i * 2 + 1]!, r, 0, Math.PI * 2);
        ctx.fill();
      }
      if (selected >= 0 && visible[selected]) {
        ctx.strokeStyle = '#ffffff';
        ctx.lineWidth = 2;
        ctx.beginPath();
        ctx.arc(xy[selected * 2]!, xy[selected * 2 + 1]!, 8, 0, Math.PI * 2);
        ctx.stroke();
      }
    },
    dispose() {},
  };
}

// A handle for browser flows and the benchmark, like the terminals' own: where a node is drawn
// and when the first frame was.
interface ViewHandle {
  mode: 'webgl' | '2d';
  firstFrameAt: number | null;
  shown: number;
  positionOf(id: string): { x: number; y: number } | null;
}
declare global {
  interface Window {
    __plorinGraphView?: ViewHandle;
  }
}

export default function GraphView({
  nodes,
  edges,
  degree,
  selectedId,
  onOpen,
  loading = false,
}: {
  nodes: readonly GNode[];
  edges: readonly GEdge[];
  degree: ReadonlyMap<string, number>;
  selectedId: string | null;
  onOpen: (id: string) => void;
  loading?: boolean;
}) {
  const { t } = useText();
  const hostRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const [hover, setHover] = useState<{ id: string; x: number; y: number } | null>(null);
  const [mode] = useState<'webgl' | '2d'>(() => (hasWebGL() ? 'webgl' : '2d'));
  const built = useMemo(() => {
    mark('graph-overlay:build');
    return buildScene(nodes, edges, degree);
  }, [nodes, edges, degree]);
  const byId = useMemo(() => new Map(nodes.map((n) => [n.id, n])), [nodes]);
  const live = useRef({ scene: built as Scene, selected: -1, redraw: () => {} });
  live.current.scene = built;
  live.current.selected = selectedId ? built.ids.indexOf(selectedId) : -1;
  const onOpenRef = useRef(onOpen);
  onOpenRef.current = onOpen;

  useEffect(() => {
    const canvas = canvasRef.current!;
    const host = hostRef.current!;
    let painter: Painter;
    try {
      painter = mode === 'webgl' ? webglPainter(canvas) : canvasPainter(canvas);
    } catch {
      painter = canvasPainter(canvas);
    }
    const camera = new THREE.PerspectiveCamera(55, 1, 0.5, 20_000);
    const controls = new OrbitControls(camera, canvas);
    controls.enableDamping = false;
    let fitted = 0;
    let frame = 0;
    const size = () => ({ width: Math.max(1, host.clientWidth), height: Math.max(1, host.clientHeight) });
    const handle: ViewHandle = {
      mode,
      firstFrameAt: null,
      shown: 0,
      positionOf(id) {
        const i = live.current.scene.ids.indexOf(id);
        if (i < 0) return null;
        const { width, height } = size();
        const p = projector(camera, width, height)(live.current.scene.positions, i);
        if (!p) return null;
        const r = canvas.getBoundingClientRect();
        return { x: r.left + p.x, y: r.top + p.y };
      },
    };
    window.__plorinGraphView = handle;
    const draw = () => {
      frame = 0;
      const { width, height } = size();
      const s = live.current.scene;
      if (fitted !== s.radius && (fitted === 0 || s.radius > fitted * 1.5)) {
        camera.position.set(0, s.radius * 0.3, s.radius * 2 + 20);
        controls.target.set(0, 0, 0);
        controls.update();
        fitted = s.radius;
      }
      camera.aspect = width / height;
      camera.updateProjectionMatrix();
      painter.draw(s, camera, width, height, live.current.selected);

      handle.shown = s.ids.length;
      if (handle.firstFrameAt === null && s.ids.length > 0) {
        handle.firstFrameAt = performance.now();
        canvas.dataset.frame = 'drawn';
      }
    };
    const redraw = () => {
      if (frame === 0) frame = requestAnimationFrame(draw);
    };
    live.current.redraw = redraw;
    controls.addEventListener('change', redraw);
    const ro = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(redraw);
    ro?.observe(host);
    draw();

    const nearest = (clientX: number, clientY: number): number => {
      const r = canvas.getBoundingClientRect();
      const x = clientX - r.left;
      const y = clientY - r.top;
      const { width, height } = size();
      const at = projector(camera, width, height);
      const s = live.current.scene;
      let best = -1;
      let bestD = PICK_RADIUS_PX * PICK_RADIUS_PX;
      let bestDepth = Infinity;
      for (let i = 0; i < s.ids.length; i++) {
        if (s.ids[i] === '') continue;
        const p = at(s.positions, i);
        if (!p) continue;
        const d = (p.x - x) ** 2 + (p.y - y) ** 2;
        if (d < bestD || (d === bestD && p.depth < bestDepth)) {
          best = i;
          bestD = d;
          bestDepth = p.depth;
        }
      }
      return best;
    };
    let pending: PointerEvent | null = null;
    let hoverFrame = 0;
    const onMove = (e: PointerEvent) => {
      pending = e;
      if (hoverFrame) return;
      hoverFrame = requestAnimationFrame(() => {
        hoverFrame = 0;
        if (!pending) return;
        const i = nearest(pending.clientX, pending.clientY);
        const r = canvas.getBoundingClientRect();
        setHover(i < 0 ? null : { id: live.current.scene.ids[i]!, x: pending.clientX - r.left, y: pending.clientY - r.top });
      });
    };
    const onLeave = () => setHover(null);
    let down: { x: number; y: number } | null = null;
    const onDown = (e: PointerEvent) => {
      down = { x: e.clientX, y: e.clientY };
    };
    const onUp = (e: PointerEvent) => {
      if (!down || Math.hypot(e.clientX - down.x, e.clientY - down.y) > 4) return;
      down = null;
      const i = nearest(e.clientX, e.clientY);
      if (i >= 0) onOpenRef.current(live.current.scene.ids[i]!);
    };
    canvas.addEventListener('pointermove', onMove);
    canvas.addEventListener('pointerleave', onLeave);
    canvas.addEventListener('pointerdown', onDown);
    canvas.addEventListener('pointerup', onUp);
    return () => {
      canvas.removeEventListener('pointermove', onMove);
      canvas.removeEventListener('pointerleave', onLeave);
      canvas.removeEventListener('pointerdown', onDown);
      canvas.removeEventListener('pointerup', onUp);
      if (frame) cancelAnimationFrame(frame);
      if (hoverFrame) cancelAnimationFrame(hoverFrame);
      ro?.disconnect();
      controls.dispose();
      painter.dispose();
      if (window.__plorinGraphView === handle) delete window.__plorinGraphView;
    };
  }, [mode]);

  useEffect(() => live.current.redraw(), [built, selectedId]);

  const types = useMemo(() => [...new Set(nodes.map((n) => n.type))].sort(), [nodes]);
  const hovered = hover ? byId.get(hover.id) : undefined;
  const foldedCount = built.folded.reduce((a, f) => a + f.count, 0);
  return (
    <div className="graph-live">
      {loading ? (
        <p className="graph-count muted">{t('graph.loading')}</p>
      ) : (
        <p className="graph-count" data-testid="graph-count">
          {t('graph.showingPrefix')}
          {built.shown.toLocaleString('en-US')}
          {t('graph.showingOf')}
          {nodes.length.toLocaleString('en-US')}
          {t('graph.showingSuffix')}
          {' · '}
          {built.segments.length / 6 >= 1 ? (built.segments.length / 6).toLocaleString('en-US') : '0'}
          {t('graph.edgesSuffix')}
          {foldedCount > 0 && (
            <>
              {' · '}
              {foldedCount.toLocaleString('en-US')}
              {t('graph.foldedCount')}
            </>
          )}
          {mode === '2d' && <span className="muted"> · {t('graph.no3d')}</span>}
        </p>
      )}
      <div className="graph-canvas-host" ref={hostRef}>
        <canvas ref={canvasRef} className="graph-canvas" data-mode={mode} aria-label={t('graph.liveLabel')} />
        {hovered && (
          <div className="graph-hover" role="tooltip" style={{ left: hover!.x + 12, top: hover!.y + 12 }}>
            <strong>{hovered.title}</strong>
            <span className="muted"> · {hovered.type}</span>
          </div>
        )}
      </div>
      <ul className="graph-legend" aria-label={t('graph.legend')}>
        {types.map((type) => (
          <li key={type}>
            <span className="graph-swatch" style={{ background: colourOf(type) }} /> {type}
          </li>
        ))}
      </ul>
    </div>
  );
}
