-- pandoc filter for hearthbraidgate.1.md: replaces each code block of class
-- "help", which holds one command path ("hearthbraidgate app add"), with the
-- text that the executable named by HBG_EXECUTABLE prints for
-- `<command path> --help`. A command that fails to print its help fails the
-- conversion.
local executable = os.getenv("HBG_EXECUTABLE")

function CodeBlock(block)
  if not block.classes:includes("help") then
    return nil
  end
  if executable == nil or executable == "" then
    error("HBG_EXECUTABLE is not set")
  end
  local args = {}
  for word in block.text:gmatch("%S+") do
    table.insert(args, word)
  end
  -- The first word is the program's own name.
  table.remove(args, 1)
  table.insert(args, "--help")
  local text = pandoc.pipe(executable, args, "")
  return pandoc.CodeBlock((text:gsub("\n+$", "")))
end
