// The main window's left column: this PC, the PCs nearby, connecting by
// address, and whether discovery is running.
import { useState } from "react";
import type { BridgeApi } from "./bridge";
import type { T } from "./i18n";
import { connectAddressAction } from "./logic";
import type { DeviceView } from "./model";
import { ChevronIcon, LaptopIcon, PcIcon } from "./icons";
import { StateDot } from "./widgets";

export function DeviceColumn(props: {
  api: BridgeApi;
  t: T;
  ready: boolean;
  locked: boolean;
  selected: DeviceView | null;
  onSelect: (id: string) => void;
}) {
  const { api, t, ready, locked, selected } = props;
  const { native, snapshot } = api;
  const setLastSelected = props.onSelect;
  const [address, setAddress] = useState("");
  const [byAddressOpen, setByAddressOpen] = useState(false);

  const sendAddress = (event: React.FormEvent) => {
    event.preventDefault();
    const action = connectAddressAction(address);
    if (action && !locked) void api.act(action);
  };

  return (
    <aside className="devices-column">
      <div className="this-pc">
        <PcIcon />
        <div>
          <div className="label">{t("thisPc")}</div>
          <bdi className="name">{snapshot.local_name === "This PC" ? t("thisPc") : snapshot.local_name}</bdi>
        </div>
      </div>
      <h2 className="nearby">
        {t("nearby")} <span className="count">{snapshot.devices.length}</span>
      </h2>
      {snapshot.devices.length > 0 ? (
        <ul className="device-list">
          {snapshot.devices.map((device) => (
            <li key={device.id}>
              <button
                type="button"
                className={`device${selected?.id === device.id ? " selected" : ""}`}
                aria-current={selected?.id === device.id ? "true" : undefined}
                onClick={() => setLastSelected(device.id)}
              >
                <LaptopIcon />
                <span className="device-text">
                  <bdi className="device-name">{device.name}</bdi>
                  <span className="device-state">
                    <StateDot state={device.state} /> {t(device.state)}
                  </span>
                </span>
              </button>
            </li>
          ))}
        </ul>
      ) : (
        <div className="empty">
          <p>{snapshot.phase === "starting" && native ? t("startingDiscovery") : t("noPcs")}</p>
          <p className="muted">{t("openOther")}</p>
        </div>
      )}

      <div className="by-address">
        <button
          type="button"
          className="disclosure"
          aria-expanded={byAddressOpen}
          aria-controls="by-address-body"
          onClick={() => setByAddressOpen((o) => !o)}
        >
          <ChevronIcon /> {t("connectByAddress")}
        </button>
        <div id="by-address-body" hidden={!byAddressOpen}>
          <p className="muted">{t("connectByAddressHelp")}</p>
          {snapshot.local_addresses.length > 0 && (
            <p className="muted">
              {t("thisDeviceAddresses")} <bdi dir="ltr">{snapshot.local_addresses.join(", ")}</bdi>
            </p>
          )}
          <form onSubmit={sendAddress}>
            <label htmlFor="device-address">{t("deviceAddressLabel")}</label>
            <input
              id="device-address"
              type="text"
              inputMode="decimal"
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              spellCheck={false}
              dir="ltr"
              placeholder="192.168.1.20"
              value={address}
              disabled={locked}
              onChange={(e) => setAddress(e.target.value)}
            />
            <button type="submit" disabled={locked || address.trim() === ""}>
              {t("connectByAddressButton")}
            </button>
          </form>
        </div>
      </div>

      <p className="discovery-note">
        <StateDot state={ready ? "discovered" : "offline"} />{" "}
        {ready ? t("looking") : native ? t("waitingApp") : t("desktopRequired")}
      </p>
    </aside>

  );
}
