-- Integer loop: arithmetic in a while loop (same work as int_loop.vorlan).
local function main(n)
  local i = 0
  local acc = 0
  while i < n do
    acc = (acc * 31 + i * 7 + 3) % 1000003
    i = i + 1
  end
  return acc
end
return main
