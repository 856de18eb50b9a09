// The nickname as the sign-up screen builds it: a lower-case name part, a dot and three digits.

export const kNicknameRule = /^[a-z][a-z0-9_-]{1,23}\.[0-9]{3}$/;

export function nickname_valid(nickname: string): boolean {
  return kNicknameRule.test(nickname);
}

export function lower_name_part(typed: string): string {
  return typed.toLowerCase();
}

export function only_digits(typed: string): string {
  return typed.replace(/[^0-9]/g, "").slice(0, 3);
}
