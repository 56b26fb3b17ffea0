// The rules for a new master password, wherever one is set: it is typed twice, both the same,
// and long enough that it is not guessed in a few tries (it seals everything stored on this
// device, and a lost or stolen disk may be tried offline). Answers the catalogue key of the
// first rule broken, or null.
export const MIN_MASTER_PASSWORD_LENGTH = 8;

export function newPasswordProblem(password: string, confirmation: string): string | null {
  if (password === "") {
    return "security.errors.empty";
  }
  // Counted in characters as the user sees them, not in UTF-16 units.
  if ([...password].length < MIN_MASTER_PASSWORD_LENGTH) {
    return "auth.passwordTooShort";
  }
  if (password !== confirmation) {
    return "security.errors.mismatch";
  }
  return null;
}
