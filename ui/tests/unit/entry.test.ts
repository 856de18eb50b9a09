import { fireEvent, render, screen, waitFor } from "@testing-library/svelte";
import { describe, expect, it, vi } from "vitest";

import { lower_name_part, nickname_valid, only_digits } from "../../src/nickname";
import SignupScreen from "../../src/SignupScreen.svelte";

describe("nickname rule", () => {
  const rows: { name: string; nickname: string; valid: boolean }[] = [
    { name: "1 character", nickname: "a.123", valid: false },
    { name: "2 characters", nickname: "ab.123", valid: true },
    { name: "24 characters", nickname: `a${"b".repeat(23)}.123`, valid: true },
    { name: "25 characters", nickname: `a${"b".repeat(24)}.123`, valid: false },
    { name: "a leading digit", nickname: "1ab.123", valid: false },
    { name: "a leading -", nickname: "-ab.123", valid: false },
    { name: "a leading _", nickname: "_ab.123", valid: false },
    { name: "- and _ inside", nickname: "a-b_c.123", valid: true },
    { name: "two digits", nickname: "ann.12", valid: false },
    { name: "upper case", nickname: "Ann.123", valid: false },
  ];
  for (const row of rows) it(row.name, () => expect(nickname_valid(row.nickname)).toBe(row.valid));

  it("lowers the name part and keeps at most three digits", () => {
    expect(lower_name_part("AnnLee")).toBe("annlee");
    expect(only_digits("1a2-b34")).toBe("123");
  });
});

function signup(props: { error?: string; suggest?: () => Promise<string> } = {}) {
  const onSignup = vi.fn();
  const onSuggestDigits = vi.fn(props.suggest ?? (async () => "042"));
  const view = render(SignupScreen, {
    email: "ann@example.org",
    busy: false,
    error: props.error ?? "",
    onSignup,
    onSuggestDigits,
  });
  return { ...view, onSignup, onSuggestDigits };
}

describe("SignupScreen", () => {
  it("shows typed upper case lowered and drops letters and a fourth digit", async () => {
    signup({ suggest: async () => "" });
    const part = screen.getByLabelText("Nickname") as HTMLInputElement;
    const digits = screen.getByLabelText("Digits") as HTMLInputElement;
    await fireEvent.input(part, { target: { value: "AnnLee" } });
    await fireEvent.input(digits, { target: { value: "1x2" } });
    expect(part.value).toBe("annlee");
    expect(digits.value).toBe("12");
    await fireEvent.input(digits, { target: { value: "1234" } });
    expect(digits.value).toBe("123");
  });

  it("keeps the create button off and the rule red for a one-letter name part", async () => {
    signup();
    await waitFor(() => expect((screen.getByLabelText("Digits") as HTMLInputElement).value).toBe("042"));
    await fireEvent.input(screen.getByLabelText("Your name"), { target: { value: "Ann" } });
    const rule = screen.getByText(/^Lower-case letters/);
    expect(rule.classList.contains("invalid")).toBe(false);
    await fireEvent.input(screen.getByLabelText("Nickname"), { target: { value: "a" } });
    expect(rule.classList.contains("invalid")).toBe(true);
    expect((screen.getByText("Create my account") as HTMLButtonElement).disabled).toBe(true);
    await fireEvent.input(screen.getByLabelText("Nickname"), { target: { value: "an" } });
    expect((screen.getByText("Create my account") as HTMLButtonElement).disabled).toBe(false);
  });

  it("keeps the create button off for a display name of spaces", async () => {
    signup();
    await fireEvent.input(screen.getByLabelText("Nickname"), { target: { value: "ann" } });
    await fireEvent.input(screen.getByLabelText("Your name"), { target: { value: "   " } });
    await waitFor(() => expect(screen.getByText("ann.042")).toBeTruthy());
    expect((screen.getByText("Create my account") as HTMLButtonElement).disabled).toBe(true);
  });

  it("asks for digits on first show and again when the nickname is taken", async () => {
    const view = signup();
    await waitFor(() => expect(view.onSuggestDigits).toHaveBeenCalledTimes(1));
    await view.rerender({ error: "the relay refused: that nickname is taken" });
    await waitFor(() => expect(view.onSuggestDigits).toHaveBeenCalledTimes(2));
    await view.rerender({ error: "the relay refused: that nickname is taken" });
    await view.rerender({ error: "something else" });
    expect(view.onSuggestDigits).toHaveBeenCalledTimes(2);
    expect(screen.getByRole("alert").textContent).toBe("something else");
  });
});
