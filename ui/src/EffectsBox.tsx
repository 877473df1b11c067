// The crossing effect's choices with a preview on a pictured pair of screens.
import { useEffect, useRef, useState } from "react";
import type { BridgeApi } from "./bridge";
import type { T } from "./i18n";
import { effectsAction, previewRegion } from "./logic";
import { EFFECT_INTENSITIES, EFFECT_STYLES, type EffectIntensity, type EffectStyle } from "./model";

const STYLE_KEYS = { off: "fxOff", portal: "fxPortal", ripple: "fxRipple", particle_jump: "fxParticleJump" } as const;
const INTENSITY_KEYS = { subtle: "fxSubtle", standard: "fxStandard", vivid: "fxVivid" } as const;

export function EffectsBox(props: { api: BridgeApi; t: T; locked: boolean }) {
  const { api, t, locked } = props;
  const effects = api.snapshot.effects;
  const token = useRef(0);
  const stage = useRef<HTMLDivElement>(null);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const cancelRef = useRef(api.fxCancelPreview);
  cancelRef.current = api.fxCancelPreview;

  useEffect(
    () => () => {
      token.current += 1;
      cancelRef.current().catch(() => {});
    },
    [],
  );

  const change = (next: { style?: EffectStyle; intensity?: EffectIntensity }) => {
    token.current += 1;
    setBusy(false);
    setFailed(false);
    api.fxCancelPreview().catch(() => {});
    void api.act(effectsAction(effects, next));
  };

  const preview = async () => {
    const mine = ++token.current;
    setFailed(false);
    setBusy(true);
    try {
      stage.current?.scrollIntoView({ block: "nearest", inline: "nearest", behavior: "instant" });
      await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
      const element = stage.current;
      if (mine !== token.current || !element) return;
      const rect = element.getBoundingClientRect();
      const region = previewRegion({ x: rect.left, y: rect.top, width: rect.width, height: rect.height }, window.devicePixelRatio);
      if (!region) {
        if (mine === token.current) setFailed(true);
        return;
      }
      try {
        await api.fxPreview(region);
      } catch {
        if (mine === token.current) setFailed(true);
      }
    } finally {
      if (mine === token.current) setBusy(false);
    }
  };

  const off = effects.style === "off";
  return (
    <section className="box fx-box" aria-labelledby="fx-title">
      <h3 id="fx-title">{t("fxTitle")}</h3>
      <p className="muted">{t("fxDescription")}</p>
      <div className="fx-choices">
        <label className="field">
          <span>{t("fxStyle")}</span>
          <select value={effects.style} disabled={locked} onChange={(e) => change({ style: e.target.value as EffectStyle })}>
            {EFFECT_STYLES.map((style) => (
              <option key={style} value={style}>
                {t(STYLE_KEYS[style])}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span>{t("fxIntensity")}</span>
          <select
            value={effects.intensity}
            disabled={locked || off}
            onChange={(e) => change({ intensity: e.target.value as EffectIntensity })}
          >
            {EFFECT_INTENSITIES.map((intensity) => (
              <option key={intensity} value={intensity}>
                {t(INTENSITY_KEYS[intensity])}
              </option>
            ))}
          </select>
        </label>
      </div>
      <label className="check">
        <input type="checkbox" checked readOnly disabled />
        <span>
          <strong>{t("fxFollowSystem")}</strong>
          <span className="muted">{t("fxFollowHelp")}</span>
        </span>
      </label>
      <div className="fx-preview-head">
        <h4>{t("fxLocalPreview")}</h4>
        <button type="button" disabled={locked || busy || !api.native || off} onClick={() => void preview()}>
          {t("fxPreview")}
        </button>
      </div>
      <div ref={stage} className="fx-stage" data-testid="fx-stage">
        <div className="monitor">
          <span>{t("fxSourcePc")}</span>
        </div>
        <div className="monitor">
          <span>{t("fxOtherPc")}</span>
        </div>
      </div>
      <p className="muted small" role="status">
        {off ? t("fxDisabled") : failed ? t("fxPreviewUnavailable") : t("fxPreviewHelp")}
      </p>
    </section>
  );
}
