// The chosen PC's own box: the pairing code to compare, what its state
// means, or, once connected, sharing the keyboard and mouse with it.
import type { BridgeApi } from "./bridge";
import type { T } from "./i18n";
import { formatPairingCode, inputChoiceAction, inputChoices, inputToggleAction } from "./logic";
import { CROSSING_FEELS, SCREEN_SIDES, type DeviceView } from "./model";
import { KeyboardIcon } from "./icons";

const SIDE_KEYS = { left: "sideLeft", right: "sideRight", above: "sideAbove", below: "sideBelow" } as const;
const FEEL_KEYS = { instant: "feelInstant", balanced: "feelBalanced", deliberate: "feelDeliberate" } as const;

export function DeviceDetail(props: {
  api: BridgeApi;
  device: DeviceView;
  t: T;
  locked: boolean;
  onAnswer: (device: DeviceView, allow: boolean) => void;
}) {
  const { api, device, t, locked } = props;
  const { input } = api.snapshot;

  if (device.state === "pairing" && device.pairing_code) {
    const code = formatPairingCode(device.pairing_code);
    return (
      <section className="box pairing-box" aria-labelledby="compare-title">
        <h2 id="compare-title">{t("compare")}</h2>
        <p className="muted">{t("compareHelp")}</p>
        <p className="pairing-code" role="img" aria-label={t("pairingCode", { code: code.spoken })} dir="ltr">
          {code.shown}
        </p>
        <div className="pairing-buttons">
          {device.approved ? (
            <p className="approved">{t("approved")}</p>
          ) : (
            <button type="button" className="primary" disabled={locked} onClick={() => props.onAnswer(device, true)}>
              {t("allow")}
            </button>
          )}
          <button type="button" className="text-button" disabled={locked} onClick={() => props.onAnswer(device, false)}>
            {t("deny")}
          </button>
        </div>
      </section>
    );
  }

  if (device.state !== "connected") {
    const key =
      device.state === "blocked"
        ? "blockedHelp"
        : device.state === "connecting"
          ? "connectingHelp"
          : device.trusted
            ? "trustedHelp"
            : "newPcHelp";
    return (
      <section className="box">
        <p>{t(key)}</p>
      </section>
    );
  }

  const choices = inputChoices(input, device);
  const otherTarget = input.enabled && input.target !== null && input.target !== device.id;
  const inputLocked = locked || otherTarget;
  const active = choices.target && input.enabled;
  return (
    <section className="box input-box" aria-labelledby="input-title">
      <h2 id="input-title">
        <KeyboardIcon /> {t("inputTitle")}
      </h2>
      <p className="muted">{device.input_capable ? t("inputHelp") : t("inputUpgrade")}</p>
      {device.input_capable && device.trusted && (
        <div className="input-row">
          <div className="choices">
            <label>
              {t("screenSide")}
              <select
                value={choices.side}
                disabled={inputLocked}
                onChange={(e) => void api.act(inputChoiceAction(input, device, { side: e.target.value as (typeof SCREEN_SIDES)[number] }))}
              >
                {SCREEN_SIDES.map((side) => (
                  <option key={side} value={side}>
                    {t(SIDE_KEYS[side])}
                  </option>
                ))}
              </select>
            </label>
            <label>
              {t("crossingFeel")}
              <select
                value={choices.feel}
                disabled={inputLocked}
                onChange={(e) => void api.act(inputChoiceAction(input, device, { feel: e.target.value as (typeof CROSSING_FEELS)[number] }))}
              >
                {CROSSING_FEELS.map((feel) => (
                  <option key={feel} value={feel}>
                    {t(FEEL_KEYS[feel])}
                  </option>
                ))}
              </select>
            </label>
            <button type="button" className={active ? "" : "primary"} disabled={inputLocked} onClick={() => void api.act(inputToggleAction(input, device))}>
              {active ? t("stopInput") : t("startInput")}
            </button>
          </div>
          <div className={`screens side-${choices.side}`} aria-hidden="true">
            <span className="screen here" />
            <span className="screen other" />
          </div>
        </div>
      )}
      <p className="muted small">{t("escapeInput")}</p>
    </section>
  );
}
