// A text input with the input menu on right click or long press.
import { forwardRef, type InputHTMLAttributes, useImperativeHandle, useRef } from "react";
import { InputContextMenu, useLongPressMenu } from "./InputContextMenu";

type Props = InputHTMLAttributes<HTMLInputElement> & { isPassword?: boolean };

export const MenuInput = forwardRef<HTMLInputElement | null, Props>(function MenuInput(
  { isPassword, className, ...rest },
  ref,
) {
  const inner = useRef<HTMLInputElement>(null);
  useImperativeHandle(ref, () => inner.current as HTMLInputElement);
  const { menuPosition, closeMenu, bind } = useLongPressMenu();
  const { className: menuClass, ...handlers } = bind;
  return (
    <>
      <input ref={inner} className={[className, menuClass].filter(Boolean).join(" ")} {...rest} {...handlers} />
      <InputContextMenu position={menuPosition} onClose={closeMenu} inputRef={inner} isPassword={isPassword} />
    </>
  );
});
